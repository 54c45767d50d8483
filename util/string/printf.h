#pragma once

// printf-style formatting into strings.
//
//   TString s = Sprintf("%s=%d", name, value);
//   vsprintf(s, fmt, args);   // replaces the content of s, returns its length
//
// Formatting goes through Printf of util/stream/printf.h; texts of any length
// work. Pure functions.

#include <util/generic/string.h>
#include <util/system/compiler.h>

#include <cstdarg>

// Replaces the content of s by the formatted text and returns its length.
int vsprintf(TString& s, const char* fmt, va_list params);

TString Sprintf(const char* fmt, ...) K_PRINTF_FORMAT(1, 2);
