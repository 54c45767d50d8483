/*
 * Looks a value up by linear search in two fixed word tables, folding ASCII case on the way. A
 * value found in neither table, the empty string for one, is neither true nor false, so callers
 * cannot infer one answer from the other.
 */
#include <util/string/type.h>

#include <util/string/ascii.h>

namespace {
bool EqualsIgnoreCase(TStringBuf value, TStringBuf word) noexcept
{
    if (value.size() != word.size()) {
        return false;
    }
    for (size_t i = 0; i < value.size(); ++i) {
        // Only value is folded: a table word with an upper-case letter would never match.
        if (AsciiToLower(value[i]) != word[i]) {
            return false;
        }
    }
    return true;
}

template <size_t N>
bool IsOneOf(TStringBuf value, const TStringBuf (&words)[N]) noexcept
{
    for (const TStringBuf& word : words) {
        if (EqualsIgnoreCase(value, word)) {
            return true;
        }
    }
    return false;
}

// Lower-case spellings.
const TStringBuf TRUE_WORDS[] = {"true", "t", "yes", "y", "on", "1", "da"};
const TStringBuf FALSE_WORDS[] = {"false", "f", "no", "n", "off", "0", "net"};
}

bool IsTrue(TStringBuf value) noexcept
{
    return IsOneOf(value, TRUE_WORDS);
}

bool IsFalse(TStringBuf value) noexcept
{
    return IsOneOf(value, FALSE_WORDS);
}
