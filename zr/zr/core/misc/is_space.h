#pragma once

// IsSpace: the KSON lexer's whitespace test. True exactly for tab, line feed, vertical
// tab, form feed, carriage return and space; bytes of 0x80 and above are never
// whitespace. A pure function over a constant table; thread-safe.

namespace NZR {

bool IsSpace(char c) noexcept;

} // namespace NZR
