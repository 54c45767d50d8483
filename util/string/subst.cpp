/*
 * Looks for the first occurrence before touching the string, so a call that replaces nothing
 * leaves its buffer alone. The two lengths then pick the path: a longer insertion is assembled in
 * a second string and swapped in, while an equal or shorter one is written over the string's own
 * buffer.
 */
#include <util/string/subst.h>

#include <util/system/kassert.h>

#include <cstring>
#include <functional>
#include <string_view>

bool IsIntersect(const TString& a, TStringBuf b) noexcept
{
    if (a.empty() || b.empty()) {
        return false;
    }
    // Pointers into different objects compare through std::less, which is a total order.
    const std::less<const char*> less;
    // Both ranges are half-open, so ranges that merely touch do not intersect.
    return less(a.data(), b.data() + b.size()) && less(b.data(), a.data() + a.size());
}

size_t SubstGlobal(TString& s, TStringBuf from, TStringBuf to, size_t fromPos)
{
    if (from.empty()) {
        return 0;
    }
    K_ASSERT(!IsIntersect(s, from));
    K_ASSERT(!IsIntersect(s, to));

    const std::string_view text(s.data(), s.size());
    size_t pos = text.find(from, fromPos);
    if (pos == std::string_view::npos) {
        return 0;
    }

    size_t count = 0;
    if (to.size() > from.size()) {
        // Growing: build the result aside, with a third more room.
        TString result;
        // Only a first guess: "aaaa" with "a" -> "aa" reserves 5 bytes and needs 8, and append
        // grows the rest.
        result.reserve(s.size() + s.size() / 3);
        size_t done = 0;
        while (pos != std::string_view::npos) {
            result.append(text.data() + done, pos - done);
            result.append(to.data(), to.size());
            done = pos + from.size();
            ++count;
            pos = text.find(from, done);
        }
        result.append(text.data() + done, text.size() - done);
        s.swap(result);
        return count;
    }

    // Not growing: rewrite in place, left to right; every byte moves at most once.
    char* const data = s.begin(); // detaches
    const size_t size = s.size();
    size_t read = 0;
    size_t write = 0;
    while (pos != std::string_view::npos) {
        const size_t keep = pos - read;
        if (write != read && keep) {
            memmove(data + write, data + read, keep);
        }
        write += keep;
        if (!to.empty()) {
            memcpy(data + write, to.data(), to.size());
        }
        write += to.size();
        read = pos + from.size();
        ++count;
        // Searching the buffer being rewritten works because write never passes read, so bytes
        // from read on are still the original ones. Removing "b" from "abcabc" gives read 2, write
        // 1, then read 5, write 3, and the tail makes "acac". The view is rebuilt because `text`
        // may still refer to the buffer from before the detach.
        pos = std::string_view(data, size).find(from, read);
    }
    memmove(data + write, data + read, size - read);
    write += size - read;
    s.resize(write);
    return count;
}
