#pragma once

// Recognition of boolean words, compared without regard to ASCII case:
// IsTrue: "true", "t", "yes", "y", "on", "1", "da";
// IsFalse: "false", "f", "no", "n", "off", "0", "net".
// Pure functions: safe from any thread.

#include <util/generic/strbuf.h>

bool IsTrue(TStringBuf value) noexcept;
bool IsFalse(TStringBuf value) noexcept;
