#include <util/string/split.h>

#include <cstring>
#include <string_view>

void NPrivate::SplitStringImpl(TVector<TString>* res, const char* ptr, size_t len, const char* delim, size_t maxFields, int options)
{
    const size_t delimLen = strlen(delim);
    if (!delimLen) {
        return;
    }
    res->clear();
    if (!ptr) {
        return;
    }
    const bool keepEmpty = options & KEEP_EMPTY_TOKENS;
    const std::string_view text(ptr, len);
    size_t start = 0;
    for (;;) {
        const size_t found = delimLen == 1 ? text.find(*delim, start) : text.find(std::string_view(delim, delimLen), start);
        const size_t end = found == std::string_view::npos ? len : found;
        if (keepEmpty || end > start) {
            if (maxFields && res->size() + 1 == maxFields) {
                // The last field takes the rest of the input.
                res->emplace_back(ptr + start, len - start);
                return;
            }
            res->emplace_back(ptr + start, end - start);
        }
        if (found == std::string_view::npos) {
            return;
        }
        start = found + delimLen;
    }
}
