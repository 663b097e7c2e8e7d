// SPDX-License-Identifier: MIT
// The C++ header on its own, with every warning; its streams are move-only.
#include "alsaaudio.hpp"

#include <type_traits>

static_assert(!std::is_copy_constructible<alsaaudio::Playback>::value, "streams are not copied");
static_assert(std::is_nothrow_move_constructible<alsaaudio::Record>::value, "streams move");
static_assert(std::is_base_of<std::runtime_error, alsaaudio::Error>::value, "Error is a runtime_error");
