/* SPDX-License-Identifier: MIT */
// The two standard streams captured at file-descriptor level around a call,
// so that what the library prints with printf and fprintf is seen byte for byte.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

struct Output {
    std::string out, err;
};

inline std::string slurp(FILE *file) {
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    return text;
}

// Runs `call` with stdout and stderr sent to files and returns what reached them.
template <typename Call>
Output captured(Call call) {
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile(), *err = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    call();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    return {slurp(out), slurp(err)};
}
