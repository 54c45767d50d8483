#pragma once

// The lower half of the standalone KSON reader: the byte reader, which consumes
// bytes and counts the offset for messages, and the lexer, which classifies
// bytes and reads one token of text or binary KSON at a time. Every failure is
// TBadInput whose offset counts the bytes consumed before it.
//
// Strings returned by the lexer point into its token buffer or, for binary
// strings that lie in one chunk, into the input itself; they stay valid until
// the lexer reads again.

#include "format.h"
#include "varint.h"

#include <library/cpp/kson_pull/input.h>

#include <util/generic/maybe.h>
#include <util/generic/strbuf.h>
#include <util/generic/vector.h>

#include <cstdint>

namespace NKsonPull::NDetail {

template <bool EnableLinePositionInfo>
class stream_counter;

// Counts consumed (or emitted) bytes; positions carry the offset only.
template <>
class stream_counter<false>
{
public:
    void update(size_t n) noexcept
    {
        offset_ += n;
    }

    TPositionInfo info() const noexcept
    {
        return TPositionInfo(offset_);
    }

private:
    uint64_t offset_ = 0;
};

template <class TCounter>
class byte_reader
{
public:
    explicit byte_reader(NKsonPull::NInput::IStream& stream) noexcept
        : stream_(stream)
    {
    }

    NKsonPull::NInput::IStream& stream() noexcept
    {
        return stream_;
    }

    // With AllowFinish false the end of the source is "Premature end of stream".
    template <bool AllowFinish>
    void fill_buffer()
    {
        stream_.fill_buffer();
        if constexpr (!AllowFinish) {
            if (stream_.buffer().is_empty() && stream_.at_end()) {
                fail("Premature end of stream");
            }
        }
    }

    // The current byte without consuming it; 0 at the end.
    template <bool AllowFinish>
    uint8_t get_byte()
    {
        fill_buffer<AllowFinish>();
        const auto& chunk = stream_.buffer();
        return chunk.is_empty() ? 0 : *chunk.pos();
    }

    void advance(size_t n) noexcept
    {
        counter_.update(n);
        stream_.buffer().advance(n);
    }

    template <class... TParts>
    [[noreturn]] void fail(const TParts&... parts) const
    {
        NDetail::fail(counter_.info(), parts...);
    }

private:
    NKsonPull::NInput::IStream& stream_;
    TCounter counter_;
};

// A numeric literal as read.
struct number
{
    enum class kind
    {
        float64 = 0,
        uint64 = 1,
        int64 = 2,
    };

    kind type;
    union
    {
        double as_float;
        uint64_t as_uint;
        int64_t as_int;
    } value;
};

// A %-literal as read.
struct percent_scalar
{
    enum class kind
    {
        boolean = 0,
        float64 = 1,
    };

    kind type;
    union
    {
        bool as_boolean;
        double as_float;
    } value;
};

// Character classes: bit 0 marks bytes that start a scalar, bit 1 text bytes
// (clear for binary markers); class >> 2 numbers the kind within its group, and
// for the special tokens it is the token itself.
namespace NCharClass {
constexpr uint8_t binary_string = 0;
constexpr uint8_t binary_int64 = 1;
constexpr uint8_t binary_double = 5;
constexpr uint8_t binary_false = 9;
constexpr uint8_t binary_true = 13;
constexpr uint8_t binary_uint64 = 17;
constexpr uint8_t quote = 3;
constexpr uint8_t number = 7;
constexpr uint8_t string = 11;
constexpr uint8_t percent = 27;
constexpr uint8_t none = 23;

constexpr uint8_t special(uint8_t token) noexcept
{
    return static_cast<uint8_t>((token << 2) | 2);
}

constexpr bool is_scalar_start(uint8_t cls) noexcept
{
    return cls & 1;
}

constexpr bool is_text(uint8_t cls) noexcept
{
    return cls & 2;
}
} // namespace NCharClass

// The special tokens, numbered as their classes say.
enum class special_token : uint8_t
{
    semicolon = 0,
    equals = 1,
    hash = 2,
    left_bracket = 3,
    right_bracket = 4,
    left_brace = 5,
    right_brace = 6,
    left_angle = 7,
    right_angle = 8,
};

uint8_t get_char_class(uint8_t c) noexcept;

// ASCII classification, independent of the locale.
constexpr bool is_ascii_digit(uint8_t c) noexcept
{
    return c >= '0' && c <= '9';
}

constexpr bool is_ascii_alpha(uint8_t c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <bool EnableLinePositionInfo>
class lexer_base
{
public:
    lexer_base(NKsonPull::NInput::IStream& stream, TMaybe<size_t> memoryLimit) noexcept
        : reader_(stream)
        , memory_limit_(memoryLimit)
    {
    }

    // The current byte without consuming it; 0 at the end.
    uint8_t get_byte()
    {
        const auto& chunk = reader_.stream().buffer();
        if (!chunk.is_empty()) [[likely]] {
            return *chunk.pos();
        }
        return reader_.template get_byte<true>();
    }

    // Skips whitespace; returns the next byte without consuming it, 0 at the end
    // (a NUL byte in the input reads the same).
    uint8_t skip_space_and_get_byte();

    void advance(size_t n) noexcept
    {
        reader_.advance(n);
    }

    TStringBuf read_quoted_string();
    TStringBuf read_unquoted_string();
    number read_numeric();
    percent_scalar read_percent_scalar();
    TStringBuf read_binary_string();
    int64_t read_binary_int64();
    uint64_t read_binary_uint64();
    double read_binary_double();

    TStringBuf token_buffer() const noexcept
    {
        return TStringBuf(reinterpret_cast<const char*>(token_buffer_.data()), token_buffer_.size());
    }

    void check_memory_limit();

    template <class... TParts>
    [[noreturn]] void fail(const TParts&... parts) const
    {
        reader_.fail(parts...);
    }

private:
    template <class T>
    T read_varint();
    uint64_t read_varint_slow(size_t maxBytes);

    byte_reader<stream_counter<EnableLinePositionInfo>> reader_;
    TVector<uint8_t> token_buffer_;
    TMaybe<size_t> memory_limit_;
};

extern template class lexer_base<false>;

namespace NCEscape {
// Undoes the escapes of a quoted string in place.
void decode_inplace(TVector<uint8_t>& buffer);
} // namespace NCEscape

} // namespace NKsonPull::NDetail
