#pragma once

// Test helper: core-library exception texts carry the "file.cpp:LINE: " position of the throw.
// Tests compare them with the line numbers masked, so that moving code inside a source file does
// not break a test of its message. Header-only, for tests.

#include <regex>
#include <string>
#include <string_view>

namespace NTesting {

// "a/b.cpp:40: text" -> "a/b.cpp:N: text" (also for ".h" positions).
inline std::string MaskSourceLines(std::string_view text)
{
    static const std::regex position(R"((\.cpp|\.h):[0-9]+)");
    return std::regex_replace(std::string(text), position, "$1:N");
}

} // namespace NTesting
