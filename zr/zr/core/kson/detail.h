#pragma once

// The lexer layer under the KSON lexers and parsers: TLexerBase with the token buffer, the
// memory limit and the scalar readers, over the character and varint streams of
// char_stream.h and coded_stream.h; the locale-free character classes and the word-wide
// digit and quote scanners it uses; the literal and stray-byte errors.
// Each object belongs to one parse or lexer and is used by one thread at a time.

#include "char_stream.h"
#include "coded_stream.h"
#include "token.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson_string/varint.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/system/compiler.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! The error of a literal that does not read as its kind; no position attributes.
TError CreateLiteralError(ETokenType type, const char* data, size_t size);

//! The error of a byte after a complete top-level document ("Stray ... found", with a
//! hint at list fragments for a ";"); no position attributes.
TError CreateStrayByteError(char ch);

namespace NDetail {

////////////////////////////////////////////////////////////////////////////////
// ASCII character classes; independent of the locale.

enum ECharClass : uint8_t
{
    CC_Space = 1 << 0,
    CC_Digit = 1 << 1,
    CC_Alpha = 1 << 2,
    // Bytes of unquoted strings: letters, digits, '_', '-', '%', '.'.
    CC_Unquoted = 1 << 3,
    // Bytes of text numbers: digits, '+', '-', '.', 'e', 'E', 'u'.
    CC_Numeric = 1 << 4,
    // '.', 'e', 'E': the number becomes a double.
    CC_DoubleMark = 1 << 5,
};

constexpr std::array<uint8_t, 256> MakeCharClassTable()
{
    std::array<uint8_t, 256> table{};
    for (int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}) {
        table[c] |= CC_Space;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[c] |= CC_Digit | CC_Unquoted | CC_Numeric;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] |= CC_Alpha | CC_Unquoted;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] |= CC_Alpha | CC_Unquoted;
    }
    for (int c : {'_', '-', '%', '.'}) {
        table[c] |= CC_Unquoted;
    }
    for (int c : {'+', '-', '.', 'e', 'E', 'u'}) {
        table[c] |= CC_Numeric;
    }
    for (int c : {'.', 'e', 'E'}) {
        table[c] |= CC_DoubleMark;
    }
    return table;
}

inline constexpr std::array<uint8_t, 256> CharClassTable = MakeCharClassTable();

inline constexpr bool HasCharClass(char ch, uint8_t mask)
{
    return (CharClassTable[static_cast<uint8_t>(ch)] & mask) != 0;
}

inline constexpr bool IsSpaceChar(char ch)
{
    return HasCharClass(ch, CC_Space);
}

inline constexpr bool IsDigitChar(char ch)
{
    return HasCharClass(ch, CC_Digit);
}

inline constexpr bool IsAlphaChar(char ch)
{
    return HasCharClass(ch, CC_Alpha);
}

////////////////////////////////////////////////////////////////////////////////

//! Byte by byte, the high bit is set for every byte of #chunk that is no digit: the byte
//! xor '0' is above 9 (no carry crosses bytes: 0x7F + 0x76 < 0x100).
K_FORCE_INLINE uint64_t NonDigitBytes(uint64_t chunk)
{
    const uint64_t offset = chunk ^ 0x3030303030303030ull;
    return (((offset & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | offset) & 0x8080808080808080ull;
}

//! The number of decimal digits that begin the eight bytes at #data (0 to 8).
K_FORCE_INLINE unsigned CountLeadingDigits(const char* data)
{
    uint64_t chunk;
    std::memcpy(&chunk, data, sizeof(chunk));
    const uint64_t other = NonDigitBytes(chunk);
    return other == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
}

//! Reads a run of one to seven decimal digits at #begin, eight bytes at a time: with at
//! least eight bytes before #end and a byte that is no digit among them, true with the
//! run's end in #runEnd (#begin itself for no digit at all) and its value. False, with
//! nothing set, when fewer than eight bytes are left or all eight are digits.
K_FORCE_INLINE bool TryReadShortDigits(const char* begin, const char* end, const char** runEnd, uint64_t* value)
{
    if (end - begin < 8) {
        return false;
    }
    uint64_t chunk;
    std::memcpy(&chunk, begin, sizeof(chunk));
    const uint64_t other = NonDigitBytes(chunk);
    if (other == 0) {
        return false;
    }
    const unsigned count = static_cast<unsigned>(__builtin_ctzll(other)) / 8;
    *runEnd = begin + count;
    if (count == 0) {
        *value = 0;
        return true;
    }
    // The digits move to the top bytes (the first one lowest); the zero bytes below read
    // as leading zeros. Then pairs, quadruples and the octet are combined by multiplying.
    uint64_t digits = chunk << (64 - 8 * count);
    digits = ((digits & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    digits = ((digits & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    *value = static_cast<uint32_t>(((digits & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
    return true;
}

//! The index of the first '"' or '\\' among the eight bytes at #data, or 8 for none.
K_FORCE_INLINE unsigned FindQuoteOrBackslash(const char* data)
{
    uint64_t chunk;
    std::memcpy(&chunk, data, sizeof(chunk));
    // A zero byte of `x` sets the high bit of its byte in (x - 0x01..) & ~x & 0x80..;
    // bits above the lowest one may be false, the lowest one is exact.
    auto zeroBytes = [](uint64_t x) {
        return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    };
    const uint64_t found = zeroBytes(chunk ^ 0x2222222222222222ull) | zeroBytes(chunk ^ 0x5C5C5C5C5C5C5C5Cull);
    return found == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(found)) / 8;
}

//! Converts a number's text to a value: a quick path for the common forms and the core
//! library's FromString for everything else (which throws when the text is no number).
template <class T>
T ConvertNumericText(TStringBuf text);

template <>
int64_t ConvertNumericText<int64_t>(TStringBuf text);
template <>
uint64_t ConvertNumericText<uint64_t>(TStringBuf text);
template <>
double ConvertNumericText<double>(TStringBuf text);

//! Appends the body of a quoted string with its backslash escapes replaced.
void UnescapeKsonString(const char* data, size_t size, TString* result);

enum class ENumericResult
{
    Int64 = 0,
    Uint64 = 1,
    Double = 2,
};

//! The token buffer under a memory limit and the readers of whitespace and scalars.
template <class TBlockStream, bool TrackLinePositions>
class TLexerBase
    : public TCodedStream<TCharStream<TBlockStream, TPositionInfo<TrackLinePositions>>>
{
    using TBaseStream = TCodedStream<TCharStream<TBlockStream, TPositionInfo<TrackLinePositions>>>;

public:
    TLexerBase(const TBlockStream& blockStream, int64_t memoryLimit)
        : TBaseStream(TCharStream<TBlockStream, TPositionInfo<TrackLinePositions>>(blockStream))
        , MemoryLimit_(static_cast<uint64_t>(memoryLimit))
    { }

    using TBaseStream::Advance;
    using TBaseStream::Current;
    using TBaseStream::End;
    using TBaseStream::GetChar;
    using TBaseStream::IsEmpty;
    using TBaseStream::IsFinished;
    using TBaseStream::Length;
    using TBaseStream::Refresh;

    template <bool AllowFinish>
    K_FORCE_INLINE char SkipSpaceAndGetChar()
    {
        if (!IsEmpty()) {
            char ch = *Current();
            if (!IsSpaceChar(ch)) {
                return ch;
            }
        }
        return this->template SkipSpaceAndGetCharFallback<AllowFinish>();
    }

    K_FORCE_INLINE char SkipSpaceAndGetChar()
    {
        return SkipSpaceAndGetChar<false>();
    }

    template <bool AllowFinish>
    K_NO_INLINE char SkipSpaceAndGetCharFallback()
    {
        while (true) {
            if (IsEmpty()) {
                if (IsFinished()) {
                    return '\0';
                }
                this->template Refresh<AllowFinish>();
                continue;
            }
            const char* current = Current();
            const char* end = End();
            while (current != end && IsSpaceChar(*current)) {
                ++current;
            }
            Advance(current - Current());
            if (current != end) {
                return this->template GetChar<AllowFinish>();
            }
        }
    }

    //! After a complete top-level document: steps over whitespace and NUL bytes up to the
    //! end of the input and returns the first other byte, unconsumed, or NUL at the end.
    char SkipTrailingSpaceAndNuls()
    {
        while (true) {
            char ch = SkipSpaceAndGetChar<true>();
            if (ch != '\0' || IsEmpty()) {
                return ch;
            }
            Advance(1);
        }
    }

    K_FORCE_INLINE void SkipCharToken(char symbol)
    {
        char ch = SkipSpaceAndGetChar();
        if (ch != symbol) {
            ThrowUnexpectedChar(symbol, ch);
        }
        Advance(1);
    }

    [[noreturn]] K_NO_INLINE void ThrowUnexpectedChar(char expected, char found) const
    {
        throw TErrorException() <<= (TError("Expected %Qv but found %Qv", expected, found) << *this);
    }

    //! With #MayViewInput the result views the input when the string lies within one
    //! block and has no escapes; otherwise it views the lexer's buffer.
    template <bool MayViewInput = false>
    TStringBuf ReadQuotedString()
    {
        Buffer_.clear();
        if constexpr (MayViewInput) {
            const char* begin = Current();
            size_t length = Length();
            // Short strings (keys above all): the first quote or backslash among the
            // next 16 bytes, eight at a time.
            const size_t scanned = std::min<size_t>(length, 16) & ~size_t(7);
            for (size_t offset = 0; offset < scanned; offset += 8) {
                const unsigned found = FindQuoteOrBackslash(begin + offset);
                if (found < 8) {
                    if (begin[offset + found] != '"') {
                        break;
                    }
                    size_t size = offset + found;
                    CheckGathered(size);
                    Advance(size + 1);
                    return TStringBuf(begin, size);
                }
            }
            const auto* quote = length > 0 ? static_cast<const char*>(std::memchr(begin, '"', length)) : nullptr;
            if (quote && !std::memchr(begin, '\\', quote - begin)) {
                size_t size = quote - begin;
                CheckGathered(size);
                Advance(size + 1);
                return TStringBuf(begin, size);
            }
        }
        bool hasEscapes = false;
        while (true) {
            if (IsEmpty()) {
                Refresh();
            }
            const char* begin = Current();
            size_t length = Length();
            const auto* quote = static_cast<const char*>(std::memchr(begin, '"', length));
            if (!quote) {
                hasEscapes = hasEscapes || std::memchr(begin, '\\', length);
                AppendGathered(begin, length);
                Advance(length);
                continue;
            }
            size_t bodyLength = quote - begin;
            hasEscapes = hasEscapes || std::memchr(begin, '\\', bodyLength);
            AppendGathered(begin, bodyLength);
            Advance(bodyLength + 1);
            size_t backslashes = 0;
            while (backslashes < Buffer_.size() && Buffer_[Buffer_.size() - 1 - backslashes] == '\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 0) {
                break;
            }
            AppendGathered(quote, 1);
        }
        if (hasEscapes) {
            TString unescaped;
            UnescapeKsonString(Buffer_.data(), Buffer_.size(), &unescaped);
            Buffer_.clear();
            Insert(unescaped.data(), unescaped.data() + unescaped.size());
        }
        return GetBufferView();
    }

    //! With #MayViewInput the result views the input when the string lies within one
    //! block; otherwise it views the lexer's buffer.
    template <bool AllowFinish, bool MayViewInput = false>
    TStringBuf ReadUnquotedString()
    {
        Buffer_.clear();
        if constexpr (MayViewInput) {
            if (!IsEmpty()) {
                const char* begin = Current();
                const char* end = End();
                const char* current = begin;
                while (current != end && HasCharClass(*current, CC_Unquoted)) {
                    ++current;
                }
                if (current != end || (AllowFinish && IsFinished())) {
                    size_t size = current - begin;
                    CheckGathered(size);
                    Advance(size);
                    return TStringBuf(begin, size);
                }
            }
        }
        while (true) {
            this->template GetChar<AllowFinish>();
            if (IsEmpty()) {
                break;
            }
            const char* begin = Current();
            const char* end = End();
            const char* current = begin;
            while (current != end && HasCharClass(*current, CC_Unquoted)) {
                ++current;
            }
            AppendGathered(begin, current - begin);
            Advance(current - begin);
            if (current != end) {
                break;
            }
        }
        return GetBufferView();
    }

    TStringBuf ReadUnquotedString()
    {
        return ReadUnquotedString<false>();
    }

    K_FORCE_INLINE TStringBuf ReadBinaryString()
    {
        // The common case: a length of one or two varint bytes, the payload in the block.
        size_t left = Length();
        if (left >= 2) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(Current());
            const uint32_t first = bytes[0];
            const uint32_t second = bytes[1];
            if (first & second & 0x80) {
                return ReadBinaryStringSlow();
            }
            // One byte or two, chosen without a branch: lengths of either size alternate
            // in ordinary documents.
            const bool twoBytes = first >= 0x80;
            const uint32_t encodedLength = twoBytes ? (first & 0x7f) | (second << 7) : first;
            const size_t varintSize = 1 + twoBytes;
            size_t length = encodedLength >> 1;
            if ((encodedLength & 1) == 0 && length <= left - varintSize) {
                // The parser reads no payload byte: bring the bytes after this string (the
                // next items) nearer while the consumer runs.
                __builtin_prefetch(Current() + varintSize + length + 256);
                TStringBuf result(Current() + varintSize, length);
                Advance(varintSize + length);
                return result;
            }
        }
        return ReadBinaryStringSlow();
    }

    //! Skips the binary string marker at the read pointer and reads the string, made for
    //! the short strings of map keys: a one-byte length is tried first.
    K_FORCE_INLINE TStringBuf ReadMarkedShortBinaryString()
    {
        const size_t left = Length();
        if (left >= 2) {
            const char* marker = Current();
            const uint32_t first = static_cast<uint8_t>(marker[1]);
            const size_t length = first >> 1;
            if ((first & 0x81) == 0 && length <= left - 2) {
                Advance(2 + length);
                return TStringBuf(marker + 2, length);
            }
        }
        Advance(1);
        return ReadBinaryString();
    }

    K_NO_INLINE TStringBuf ReadBinaryStringSlow()
    {
        uint32_t encodedLength = TBaseStream::ReadVarint32();
        int32_t length = ZigZagDecode32(encodedLength);
        if (length < 0) {
            throw TErrorException() <<= (TError("Negative binary string literal length %v", length) << *this);
        }
        size_t remaining = static_cast<size_t>(length);
        if (remaining <= Length()) {
            TStringBuf result(Current(), remaining);
            Advance(remaining);
            return result;
        }
        Buffer_.clear();
        while (remaining > 0) {
            if (IsEmpty()) {
                Refresh();
                continue;
            }
            size_t count = std::min(remaining, Length());
            Insert(Current(), Current() + count);
            Advance(count);
            remaining -= count;
        }
        return GetBufferView();
    }

    //! The text may view the input itself when it lies within one block; it is valid
    //! until the next read either way.
    template <bool AllowFinish>
    ENumericResult ReadNumeric(TStringBuf* value)
    {
        Buffer_.clear();
        auto result = ENumericResult::Int64;
        bool first = true;
        while (true) {
            this->template GetChar<AllowFinish>();
            if (IsEmpty()) {
                break;
            }
            const char* begin = Current();
            const char* end = End();
            const char* current = begin;
            while (current != end) {
                if (end - current >= 8) {
                    const unsigned digits = CountLeadingDigits(current);
                    current += digits;
                    if (digits == 8) {
                        continue;
                    }
                }
                char ch = *current;
                if (!HasCharClass(ch, CC_Numeric)) {
                    break;
                }
                if (HasCharClass(ch, CC_DoubleMark)) {
                    result = ENumericResult::Double;
                } else if (ch == 'u') {
                    result = ENumericResult::Uint64;
                }
                ++current;
            }
            size_t size = current - begin;
            if (first && (current != end || (AllowFinish && IsFinished()))) {
                // The whole text is in this block: no copy.
                CheckGathered(size);
                Advance(size);
                if (current != end && IsAlphaChar(*current)) {
                    throw TErrorException() <<= (TError("Unexpected %Qv in numeric literal", *current) << *this);
                }
                *value = TStringBuf(begin, size);
                return result;
            }
            first = false;
            AppendGathered(begin, size);
            Advance(size);
            if (current != end) {
                if (IsAlphaChar(*current)) {
                    throw TErrorException() <<= (TError("Unexpected %Qv in numeric literal", *current) << *this);
                }
                break;
            }
        }
        *value = GetBufferView();
        return result;
    }

    //! The common numbers of text documents at no more cost than their bytes: an integer
    //! of an optional sign and at most 18 digits, or an unsigned one of an optional '+',
    //! at most 19 digits and "u", wholly in the current block and followed by a byte that
    //! can neither continue a number nor start a word (or by the finished end of the
    //! input). Int64 or Uint64 with the value (an int64_t's bits for Int64), consumed,
    //! when the input begins with one; Double, meaning neither, with nothing consumed
    //! otherwise: ReadNumeric then reads the number. Whatever it takes reads as
    //! ReadNumeric and ConvertNumericText read it.
    template <bool AllowFinish>
    K_FORCE_INLINE ENumericResult TryReadQuickInteger(uint64_t* value)
    {
        const char* const begin = Current();
        const char* const end = End();
        const char* current = begin;
        bool negative = false;
        if (current != end && (*current == '-' || *current == '+')) {
            negative = *current == '-';
            ++current;
        }
        const char* const digits = current;
        uint64_t magnitude = 0;
        if (!TryReadShortDigits(digits, end, &current, &magnitude)) {
            const char* const digitsEnd = digits + std::min<size_t>(end - digits, 19);
            for (; current != digitsEnd; ++current) {
                unsigned digit = static_cast<unsigned char>(*current) - '0';
                if (digit > 9) {
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
        }
        const size_t digitCount = current - digits;
        if (digitCount == 0) {
            return ENumericResult::Double;
        }
        auto result = ENumericResult::Int64;
        if (current != end && *current == 'u') {
            if (negative) {
                return ENumericResult::Double;
            }
            result = ENumericResult::Uint64;
            ++current;
        } else if (digitCount > 18) {
            return ENumericResult::Double;
        }
        if (current != end) {
            if (HasCharClass(*current, CC_Numeric | CC_Alpha)) {
                return ENumericResult::Double;
            }
        } else if (!(AllowFinish && IsFinished())) {
            return ENumericResult::Double;
        }
        size_t size = current - begin;
        // A token of its own: limited alone, as ReadNumeric limits it after clearing the
        // buffer.
        if (MemoryLimit_ != 0 && size > MemoryLimit_) {
            ThrowMemoryLimitExceeded(MemoryLimit_ + 1);
        }
        Advance(size);
        *value = negative ? 0 - magnitude : magnitude;
        return result;
    }

    K_FORCE_INLINE int64_t ReadBinaryInt64()
    {
        return ZigZagDecode64(ReadBinaryUint64());
    }

    K_FORCE_INLINE uint64_t ReadBinaryUint64()
    {
        if (!IsEmpty()) {
            auto byte = static_cast<uint8_t>(*Current());
            if (byte < 0x80) {
                Advance(1);
                return byte;
            }
        }
        return TBaseStream::ReadVarint64();
    }

    double ReadBinaryDouble()
    {
        double result;
        if (Length() >= sizeof(result)) {
            std::memcpy(&result, Current(), sizeof(result));
            Advance(sizeof(result));
            return result;
        }
        char bytes[sizeof(result)];
        size_t filled = 0;
        while (filled < sizeof(result)) {
            if (IsEmpty()) {
                Refresh();
                continue;
            }
            size_t count = std::min(sizeof(result) - filled, Length());
            if (count == 0) {
                throw TErrorException() <<= (TError("Error parsing binary double literal") << *this);
            }
            std::memcpy(bytes + filled, Current(), count);
            Advance(count);
            filled += count;
        }
        std::memcpy(&result, bytes, sizeof(result));
        return result;
    }

    template <bool AllowFinish>
    bool ReadBoolean()
    {
        static constexpr TStringBuf trueString = "true";
        static constexpr TStringBuf falseString = "false";

        Buffer_.clear();
        char ch = this->template ReadLiteralChar<AllowFinish>();
        TStringBuf expected;
        bool result;
        if (ch == trueString[0]) {
            expected = trueString;
            result = true;
        } else if (ch == falseString[0]) {
            expected = falseString;
            result = false;
        } else {
            throw TErrorException() <<= CreateLiteralError(ETokenType::Boolean, Buffer_.data(), Buffer_.size());
        }
        for (size_t index = 1; index < expected.size(); ++index) {
            ch = this->template ReadLiteralChar<AllowFinish>();
            if (ch != expected[index]) {
                throw TErrorException() <<= CreateLiteralError(ETokenType::Boolean, Buffer_.data(), Buffer_.size());
            }
        }
        return result;
    }

    template <bool AllowFinish>
    double ReadNanOrInf()
    {
        static constexpr TStringBuf nanString = "nan";
        static constexpr TStringBuf infString = "inf";
        static constexpr TStringBuf plusInfString = "+inf";
        static constexpr TStringBuf minusInfString = "-inf";

        Buffer_.clear();
        char ch = this->template ReadLiteralChar<AllowFinish>();
        TStringBuf expected;
        double result;
        if (ch == '+') {
            expected = plusInfString;
            result = std::numeric_limits<double>::infinity();
        } else if (ch == '-') {
            expected = minusInfString;
            result = -std::numeric_limits<double>::infinity();
        } else if (ch == 'i') {
            expected = infString;
            result = std::numeric_limits<double>::infinity();
        } else if (ch == 'n') {
            expected = nanString;
            result = std::numeric_limits<double>::quiet_NaN();
        } else {
            THROW_ERROR_EXCEPTION("Incorrect %%-literal prefix: %Qc", ch);
        }
        for (size_t index = 1; index < expected.size(); ++index) {
            ch = this->template ReadLiteralChar<AllowFinish>();
            if (ch != expected[index]) {
                THROW_ERROR_EXCEPTION("Incorrect %%-literal prefix \"%v%c\", expected %Qv",
                    expected.SubStr(0, index),
                    ch,
                    expected);
            }
        }
        return result;
    }

    void PushBack(char ch)
    {
        if (Buffer_.size() == Buffer_.capacity()) {
            ReserveAndCheckMemoryLimit(1);
        }
        Buffer_.push_back(ch);
    }

    void Insert(const char* begin, const char* end)
    {
        size_t size = end - begin;
        ReserveAndCheckMemoryLimit(size);
        Buffer_.insert(Buffer_.end(), begin, end);
    }

    void ReserveAndCheckMemoryLimit(size_t size)
    {
        size_t minReserveSize = Buffer_.size() + size;
        size_t reserveSize = std::max(Buffer_.capacity() * 2, minReserveSize);
        if (MemoryLimit_ != 0) {
            if (minReserveSize > MemoryLimit_) {
                ThrowMemoryLimitExceeded(minReserveSize);
            }
            reserveSize = std::min<uint64_t>(reserveSize, MemoryLimit_);
        }
        if (Buffer_.capacity() >= minReserveSize) {
            return;
        }
        ZR_ASSERT(reserveSize >= minReserveSize);
        Buffer_.reserve(reserveSize);
    }

protected:
    TStringBuf GetBufferView() const
    {
        return TStringBuf(Buffer_.data(), Buffer_.size());
    }

private:
    std::vector<char> Buffer_;
    const uint64_t MemoryLimit_;

    [[noreturn]] void ThrowMemoryLimitExceeded(uint64_t allocated) const
    {
        THROW_ERROR_EXCEPTION("Memory limit exceeded while parsing KSON stream: allocated %v, limit %v",
            allocated,
            MemoryLimit_);
    }

    // Checks the limit for #size more bytes of a token gathered byte by byte: it fails
    // exactly at the first byte beyond the limit, as appending one at a time would.
    K_FORCE_INLINE void CheckGathered(size_t size) const
    {
        if (MemoryLimit_ != 0 && size > MemoryLimit_ - std::min<uint64_t>(Buffer_.size(), MemoryLimit_)) {
            ThrowMemoryLimitExceeded(MemoryLimit_ + 1);
        }
    }

    void AppendGathered(const char* begin, size_t size)
    {
        CheckGathered(size);
        Insert(begin, begin + size);
    }

    // Reads one byte of a %-literal into the buffer and consumes it; the end of the
    // input reads as NUL and is stored but not consumed.
    template <bool AllowFinish>
    char ReadLiteralChar()
    {
        char ch = this->template GetChar<AllowFinish>();
        PushBack(ch);
        if (!IsEmpty()) {
            Advance(1);
        }
        return ch;
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NDetail
} // namespace NZR::NKson
