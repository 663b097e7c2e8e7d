// SPDX-License-Identifier: MIT
// Files for the tests on the real libasound: a path of the test's own in
// GoogleTest's temporary folder, and a file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string temp_path(const std::string &name) {
    return testing::TempDir() + "alsaaudio-" + std::to_string(getpid()) + "-" + name;
}

inline std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
