/*
 * Reads single KSON tokens, text or binary, from a stream that may deliver its bytes in chunks of
 * any size. A caller skips whitespace, looks up the class of the next byte and calls the matching
 * read method, which consumes the token and leaves the byte after it. Tokens that need decoding or
 * cross a chunk border are gathered in one shared token buffer, so each such read overwrites the
 * text of the one before. Failures go through the byte reader, which adds the offset.
 */
#include "detail/cescape.h"
#include "detail/lexer.h"

#include <util/string/cast.h>

#include <array>
#include <cstring>
#include <exception>
#include <limits>

namespace NKsonPull::NDetail {

namespace {

// Builds the class table at compile time. Bytes not named here stay none, whose value 23 has the
// scalar-start bit set, so is_scalar_start alone does not tell an unknown byte from a scalar.
constexpr std::array<uint8_t, 256> MakeCharClasses() noexcept
{
    std::array<uint8_t, 256> classes{};
    for (auto& cls : classes) {
        cls = NCharClass::none;
    }
    classes[0x01] = NCharClass::binary_string;
    classes[0x02] = NCharClass::binary_int64;
    classes[0x03] = NCharClass::binary_double;
    classes[0x04] = NCharClass::binary_false;
    classes[0x05] = NCharClass::binary_true;
    classes[0x06] = NCharClass::binary_uint64;
    classes['"'] = NCharClass::quote;
    classes['+'] = NCharClass::number;
    classes['-'] = NCharClass::number;
    for (int c = '0'; c <= '9'; ++c) {
        classes[c] = NCharClass::number;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        classes[c] = NCharClass::string;
        classes[c - 'A' + 'a'] = NCharClass::string;
    }
    classes['_'] = NCharClass::string;
    classes['%'] = NCharClass::percent;
    // The order must match special_token, since the index becomes the token. '{' stands at 5 and
    // gets class (5 << 2) | 2 = 22, and 22 >> 2 gives back 5, left_brace. The loop stops at 9 to
    // leave out the terminating NUL.
    const char specials[] = ";=#[]{}<>";
    for (uint8_t token = 0; token < 9; ++token) {
        classes[static_cast<uint8_t>(specials[token])] = NCharClass::special(token);
    }
    return classes;
}

constexpr std::array<uint8_t, 256> CharClasses = MakeCharClasses();

constexpr std::array<bool, 256> MakeSpaces() noexcept
{
    std::array<bool, 256> spaces{};
    for (uint8_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}) {
        spaces[c] = true;
    }
    return spaces;
}

constexpr std::array<bool, 256> Spaces = MakeSpaces();

// NUL is not accepted, so the 0 that get_byte returns at the end of input also ends an unquoted
// string.
bool IsUnquotedStringByte(uint8_t c) noexcept
{
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '%' || c == '.';
}

int HexValue(uint8_t c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

uint8_t get_char_class(uint8_t c) noexcept
{
    return CharClasses[c];
}

template <bool E>
uint8_t lexer_base<E>::skip_space_and_get_byte()
{
    // A reference to the stream's own buffer, so the loop sees the new chunk after a refill.
    auto& chunk = reader_.stream().buffer();
    if (!chunk.is_empty() && !Spaces[*chunk.pos()]) [[likely]] {
        return *chunk.pos();
    }
    while (true) {
        if (chunk.is_empty()) {
            reader_.template fill_buffer<true>();
            // fill_buffer returns with bytes or at the end, so a chunk still empty here means that
            // the input is over.
            if (chunk.is_empty()) {
                return 0;
            }
        }
        const uint8_t c = *chunk.pos();
        if (!Spaces[c]) {
            return c;
        }
        reader_.advance(1);
    }
}

// Measures the buffer's capacity, not its length, because capacity is what is allocated. It runs
// after the buffer has grown, and a capacity equal to the limit passes. Without a limit nothing is
// checked.
template <bool E>
void lexer_base<E>::check_memory_limit()
{
    if (memory_limit_ && token_buffer_.capacity() > *memory_limit_) {
        fail("Memory limit exceeded while parsing KSON stream: allocated ", token_buffer_.capacity(), ", limit ",
            *memory_limit_);
    }
}

// Expects the opening quote to be consumed already. It copies raw text up to a closing quote and
// decodes the escapes only afterwards. For a\"b" the first quote follows one backslash, so it is
// kept as text; the second follows b and ends the string, which decodes to a"b.
template <bool E>
TStringBuf lexer_base<E>::read_quoted_string()
{
    token_buffer_.clear();
    auto& chunk = reader_.stream().buffer();
    while (true) {
        reader_.template fill_buffer<false>();
        const uint8_t* begin = chunk.pos();
        const size_t available = chunk.available();
        const auto* quote = static_cast<const uint8_t*>(std::memchr(begin, '"', available));
        // No quote in this chunk: all of it belongs to the string, and the next fill throws if the
        // input ends before a quote appears.
        if (!quote) {
            token_buffer_.insert(token_buffer_.end(), begin, begin + available);
            check_memory_limit();
            reader_.advance(available);
            continue;
        }
        token_buffer_.insert(token_buffer_.end(), begin, quote);
        reader_.advance(static_cast<size_t>(quote - begin) + 1);
        // An odd number of backslashes before the quote means it is escaped; an even number means
        // they escape each other. Counting in the token buffer instead of the chunk keeps the
        // count right when the run is split between chunks.
        size_t backslashes = 0;
        for (auto it = token_buffer_.rbegin(); it != token_buffer_.rend() && *it == '\\'; ++it) {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            break;
        }
        token_buffer_.push_back('"');
        check_memory_limit();
    }
    NCEscape::decode_inplace(token_buffer_);
    return token_buffer();
}

// Stops at the first byte that cannot belong to the string and leaves it unconsumed. The result is
// empty when the very first byte does not fit.
template <bool E>
TStringBuf lexer_base<E>::read_unquoted_string()
{
    token_buffer_.clear();
    while (true) {
        const uint8_t c = reader_.template get_byte<true>();
        if (!IsUnquotedStringByte(c)) {
            break;
        }
        token_buffer_.push_back(c);
        check_memory_limit();
        reader_.advance(1);
    }
    return token_buffer();
}

// Collects the literal first and converts it afterwards. The last marking character sets the kind:
// 15 is int64, 15u is uint64, 1e5 is float64. Sign and digit order is not checked while
// collecting, so something like 1-2 is rejected by FromString.
template <bool E>
number lexer_base<E>::read_numeric()
{
    token_buffer_.clear();
    auto kind = number::kind::int64;
    while (true) {
        const uint8_t c = reader_.template get_byte<true>();
        if (is_ascii_digit(c) || c == '+' || c == '-') {
            // appended below
        } else if (c == '.' || c == 'e' || c == 'E') {
            kind = number::kind::float64;
        } else if (c == 'u') {
            kind = number::kind::uint64;
        } else if (is_ascii_alpha(c)) {
            fail("Unexpected ", NCEscape::quote(static_cast<char>(c)), " in numeric literal");
        } else {
            break;
        }
        token_buffer_.push_back(c);
        check_memory_limit();
        reader_.advance(1);
    }
    number result;
    result.type = kind;
    TStringBuf token = token_buffer();
    try {
        switch (kind) {
            case number::kind::float64:
                result.value.as_float = FromString<double>(token);
                break;
            case number::kind::uint64:
                // Drops the u suffix, which FromString would refuse: 15u becomes 15.
                token.Chop(1);
                result.value.as_uint = FromString<unsigned long>(token);
                break;
            case number::kind::int64:
                result.value.as_int = FromString<long>(token);
                break;
        }
    } catch (const std::exception& e) {
        // Rethrown as TBadInput so that callers meet one kind of error; the offset is that of the
        // literal's end, as its bytes are already consumed.
        fail(e.what());
    }
    return result;
}

// Expects the percent sign to be consumed already. The next byte alone selects the literal, as no
// two share it, and the remaining bytes must then match exactly. Bytes after the literal are left
// for the caller.
template <bool E>
percent_scalar lexer_base<E>::read_percent_scalar()
{
    token_buffer_.clear();
    // Stores and consumes the byte before it is compared, so the error message includes the byte
    // that did not match: %tab is reported with the prefix "ta".
    const auto take = [this] {
        const uint8_t c = reader_.template get_byte<false>();
        token_buffer_.push_back(c);
        reader_.advance(1);
        return c;
    };
    const auto bad_prefix = [this] {
        fail("Incorrect %-literal prefix ", NCEscape::quote(token_buffer()));
    };

    TStringBuf literal;
    percent_scalar result;
    switch (take()) {
        case '-':
            literal = "%-inf";
            result.type = percent_scalar::kind::float64;
            result.value.as_float = -std::numeric_limits<double>::infinity();
            break;
        case 'f':
            literal = "%false";
            result.type = percent_scalar::kind::boolean;
            result.value.as_boolean = false;
            break;
        case 'i':
            literal = "%inf";
            result.type = percent_scalar::kind::float64;
            result.value.as_float = std::numeric_limits<double>::infinity();
            break;
        case 'n':
            literal = "%nan";
            result.type = percent_scalar::kind::float64;
            result.value.as_float = std::numeric_limits<double>::quiet_NaN();
            break;
        case 't':
            literal = "%true";
            result.type = percent_scalar::kind::boolean;
            result.value.as_boolean = true;
            break;
        default:
            bad_prefix();
    }
    // Starts at 2 because index 0 is the percent sign and index 1 was matched by the switch.
    for (size_t i = 2; i < literal.size(); ++i) {
        if (take() != static_cast<uint8_t>(literal[i])) {
            bad_prefix();
        }
    }
    return result;
}

// Decodes seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. One-byte
// values return at once, values known to lie in the chunk are read directly, and the rest go
// through read_varint_slow.
template <bool E>
template <class T>
T lexer_base<E>::read_varint()
{
    auto& chunk = reader_.stream().buffer();
    if (!chunk.is_empty() && *chunk.pos() < 0x80) [[likely]] {
        const T value = *chunk.pos();
        reader_.advance(1);
        return value;
    }
    constexpr size_t maxBytes = NVarInt::max_size<T>;
    // If the chunk's last byte has its high bit clear, a varint starting here must end within the
    // chunk. The emptiness test has to come first, because end()[-1] needs at least one byte.
    const bool endsInChunk = !chunk.is_empty() && (chunk.end()[-1] & 0x80) == 0;
    if (chunk.available() >= 10 || endsInChunk) {
        const uint8_t* p = chunk.pos();
        const uint8_t* end = chunk.end();
        uint64_t value = 0;
        size_t i = 0;
        if constexpr (sizeof(T) == 8) {
            for (;; ++i) {
                if (i == 10 || p + i == end) {
                    fail("Error parsing varint value");
                }
                value |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
                if ((p[i] & 0x80) == 0) {
                    break;
                }
            }
        } else {
            for (;; ++i) {
                if (p + i == end) {
                    fail("Error parsing varint value");
                }
                if (i < maxBytes) {
                    value |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
                }
                if ((p[i] & 0x80) == 0) {
                    break;
                }
                if (i == 9) {
                    fail("Error parsing varint value");
                }
            }
        }
        reader_.advance(i + 1);
        return static_cast<T>(value);
    }
    const uint64_t value = read_varint_slow(10);
    if constexpr (sizeof(T) == 4) {
        if (value > UINT32_MAX) {
            fail("Error parsing varint value");
        }
    }
    return static_cast<T>(value);
}

// Fetches one byte at a time and refills in between, for a varint that may continue in the next
// chunk.
template <bool E>
uint64_t lexer_base<E>::read_varint_slow(size_t maxBytes)
{
    uint64_t value = 0;
    for (size_t i = 0;; ++i) {
        if (i == maxBytes) {
            fail("Error parsing varint value");
        }
        // The end is allowed here so that a cut-off varint is reported as a varint error and not
        // as a premature end of stream.
        reader_.template fill_buffer<true>();
        auto& chunk = reader_.stream().buffer();
        if (chunk.is_empty()) {
            fail("Error parsing varint value");
        }
        const uint8_t c = *chunk.pos();
        reader_.advance(1);
        if (i < 10) {
            value |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
        }
        if ((c & 0x80) == 0) {
            return value;
        }
    }
}

template <bool E>
TStringBuf lexer_base<E>::read_binary_string()
{
    // The length is ZigZag coded: 6 on the wire means 3 bytes, while 1 means -1 and is rejected.
    const int32_t length = NZigZag::decode(read_varint<uint32_t>());
    if (length < 0) {
        fail("Negative binary string literal length ", length);
    }
    auto& chunk = reader_.stream().buffer();
    const auto size = static_cast<size_t>(length);
    // The string lies wholly in the chunk, so a view of the input is returned without copying, and
    // the memory limit does not apply. A length of 0 takes this path even when the chunk is used
    // up.
    if (chunk.available() >= size) {
        const auto* data = reinterpret_cast<const char*>(chunk.pos());
        reader_.advance(size);
        return TStringBuf(data, size);
    }
    token_buffer_.clear();
    size_t needed = size;
    // The buffer grows with the bytes that arrive, not with the announced length, so a huge length
    // in a short input fails at the end of the input without a matching allocation.
    while (needed > 0) {
        reader_.template fill_buffer<false>();
        const size_t take = std::min(needed, chunk.available());
        token_buffer_.insert(token_buffer_.end(), chunk.pos(), chunk.pos() + take);
        check_memory_limit();
        reader_.advance(take);
        needed -= take;
    }
    return token_buffer();
}

template <bool E>
int64_t lexer_base<E>::read_binary_int64()
{
    return NZigZag::decode(read_varint<uint64_t>());
}

template <bool E>
uint64_t lexer_base<E>::read_binary_uint64()
{
    return read_varint<uint64_t>();
}

// Collects eight bytes, across chunks if needed, and takes them as a double in the machine's own
// byte order.
template <bool E>
double lexer_base<E>::read_binary_double()
{
    uint8_t bytes[sizeof(double)];
    size_t have = 0;
    auto& chunk = reader_.stream().buffer();
    while (have < sizeof(double)) {
        reader_.template fill_buffer<true>();
        if (chunk.is_empty()) {
            fail("Error parsing binary double literal");
        }
        const size_t take = std::min(sizeof(double) - have, chunk.available());
        std::memcpy(bytes + have, chunk.pos(), take);
        reader_.advance(take);
        have += take;
    }
    double value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// The header declares this instantiation extern, so the template bodies can stay here. Another
// argument would need its own stream_counter specialization.
template class lexer_base<false>;

namespace NCEscape {

// Each escape takes at least two bytes and yields one, so the write position never passes the read
// position and one buffer is enough. Text before the first backslash is already in place.
void decode_inplace(TVector<uint8_t>& buffer)
{
    const size_t size = buffer.size();
    if (size == 0) {
        // An empty vector may have no storage at all, and memchr takes no null pointer.
        return;
    }
    uint8_t* data = buffer.data();
    const auto* first = static_cast<uint8_t*>(std::memchr(data, '\\', size));
    if (!first) {
        return;
    }
    size_t in = static_cast<size_t>(first - data);
    size_t out = in;
    while (in < size) {
        const uint8_t c = data[in];
        // A backslash in the last position has nothing to escape and is kept as it is.
        if (c != '\\' || in + 1 == size) {
            data[out++] = c;
            ++in;
            continue;
        }
        const uint8_t e = data[in + 1];
        in += 2;
        if (e >= '0' && e <= '7') {
            // Up to three octal digits after 0-3, up to two after 4-7.
            unsigned value = e - '0';
            // The limit keeps the value within a byte: \377 is 255, while \477 stops after 47,
            // which is 39, and leaves the last 7 as text.
            const size_t maxMore = e <= '3' ? 2 : 1;
            for (size_t k = 0; k < maxMore && in < size && data[in] >= '0' && data[in] <= '7'; ++k) {
                value = value * 8 + (data[in++] - '0');
            }
            data[out++] = static_cast<uint8_t>(value);
            continue;
        }
        switch (e) {
            case 'b':
                data[out++] = '\b';
                break;
            case 'f':
                data[out++] = '\f';
                break;
            case 'n':
                data[out++] = '\n';
                break;
            case 'r':
                data[out++] = '\r';
                break;
            case 't':
                data[out++] = '\t';
                break;
            case 'x': {
                int value = 0;
                size_t digits = 0;
                // Takes one or two digits: \x41 gives 65, and \x4 before a non-digit gives 4. With
                // no digit at all the result is the letter x.
                while (digits < 2 && in < size && HexValue(data[in]) >= 0) {
                    value = value * 16 + HexValue(data[in++]);
                    ++digits;
                }
                data[out++] = digits ? static_cast<uint8_t>(value) : 'x';
                break;
            }
            default:
                // Covers the escaped quote and backslash; an unknown escape loses its backslash,
                // so \q becomes q.
                data[out++] = e;
        }
    }
    buffer.resize(out);
}

} // namespace NCEscape
} // namespace NKsonPull::NDetail
