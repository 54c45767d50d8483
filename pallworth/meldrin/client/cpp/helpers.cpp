/*
 * Checks a metadata map for valid UTF-8, stopping at the first bad key or value; an empty map
 * passes.
 */
#include "helpers.h"

#include <util/charset/utf8.h>

namespace NMeldrin::NPrivate {
namespace {
bool IsUtf8Text(const TString& text) noexcept
{
    return UTF8Detect(text.data(), text.size()) != TextIsNotUtf8;
}
}

bool IsUtf8(const THashMap<TString, TString>& meta) noexcept
{
    for (const auto& [key, value] : meta) {
        if (!IsUtf8Text(key) || !IsUtf8Text(value)) {
            return false;
        }
    }
    return true;
}
}
