#pragma once

// TGuid: the framework's 128-bit identifier (request, trace, session ids). Text form: the
// four 32-bit parts, most significant first, in lower-case hexadecimal without leading
// zeros, joined by "-" ("a-b-c-d", 7 to 35 characters). The all-zero value is the empty
// guid. A plain value type.

#include <library/cpp/zr/string/string_builder.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <compare>
#include <cstdint>
#include <functional>

namespace NZR {

struct TGuid
{
    union
    {
        uint32_t Parts32[4];
        uint64_t Parts64[2];
    };

    // The empty guid.
    constexpr TGuid() noexcept
        : Parts64{0, 0}
    { }

    constexpr TGuid(uint32_t part0, uint32_t part1, uint32_t part2, uint32_t part3) noexcept
        : Parts32{part0, part1, part2, part3}
    { }

    constexpr TGuid(uint64_t part0, uint64_t part1) noexcept
        : Parts64{part0, part1}
    { }

    // A random guid.
    static TGuid Create();

    // False (and `result` untouched) when `text` is not a valid text form.
    static bool FromString(TStringBuf text, TGuid* result) noexcept;
    // Throws TSimpleException "Error parsing GUID "<text>"".
    static TGuid FromString(TStringBuf text);

    bool IsEmpty() const noexcept
    {
        return Parts64[0] == 0 && Parts64[1] == 0;
    }

    explicit operator bool() const noexcept
    {
        return !IsEmpty();
    }

    friend bool operator==(const TGuid& lhs, const TGuid& rhs) noexcept
    {
        return lhs.Parts64[0] == rhs.Parts64[0] && lhs.Parts64[1] == rhs.Parts64[1];
    }

    friend std::strong_ordering operator<=>(const TGuid& lhs, const TGuid& rhs) noexcept
    {
        if (auto result = lhs.Parts64[1] <=> rhs.Parts64[1]; result != 0) {
            return result;
        }
        return lhs.Parts64[0] <=> rhs.Parts64[0];
    }
};

static_assert(sizeof(TGuid) == 16);

// Room the text form may need.
inline constexpr int MaxGuidStringSize = 35;

// Writes the text form (no terminating zero) and returns the end; `buffer` must hold 35
// characters.
char* WriteGuidToBuffer(char* buffer, TGuid guid) noexcept;

// The placeholder's flags are ignored.
void FormatValue(TStringBuilderBase* builder, TGuid value, TStringBuf spec);

TString ToString(TGuid guid);

} // namespace NZR

template <>
struct std::hash<NZR::TGuid>
{
    size_t operator()(const NZR::TGuid& guid) const noexcept
    {
        return static_cast<size_t>(guid.Parts64[0] * 0x9E3779B97F4A7C15ULL ^ guid.Parts64[1]);
    }
};
