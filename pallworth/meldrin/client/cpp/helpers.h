#pragma once

#include <util/generic/hash.h>
#include <util/generic/string.h>

namespace NMeldrin::NPrivate {
// True when every key and value is valid UTF-8 (plain ASCII and empty texts included).
bool IsUtf8(const THashMap<TString, TString>& meta) noexcept;
}
