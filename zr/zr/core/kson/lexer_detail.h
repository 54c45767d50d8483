/*
 * Turns a token's first byte into a small code whose low bits choose a branch, then lets the base
 * class read the rest. GetToken skips whitespace, looks the byte up, and builds the token from the
 * code alone or through a TLexerBase reader; numbers are cut out as text first and converted
 * afterwards. Marker bytes, opening quotes and a leading plus or percent sign are consumed before
 * a reader runs, while a first byte that belongs to the value is left for it. SetBuffer has to
 * come before GetToken, which reads whatever buffer was set last.
 */
#pragma once

// NDetail::TLexer: reads one KSON token (text or binary) from the start of a string into
// a TToken, dispatching on the token's first byte through a constant start-state table.
// Used by TStatelessLexer; one thread at a time.

#include "detail.h"
#include "token.h"

#include <util/string/cast.h>

#include <array>
#include <exception>

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

//! The start state of a token. The two low bits give the class: 0 binary string,
//! 1 binary scalar, 2 one-character token (its ETokenType in the bits above), 3 text.
enum class EReadStartCase : uint8_t
{
    BinaryString = 0,
    OtherSpecialToken = 2,

    BinaryInt64 = 1,
    BinaryDouble = 5,
    BinaryFalse = 9,
    BinaryTrue = 13,
    // 17 is 0b10001: the low bits 01 mark a binary scalar, and the 4 above them only tells it from
    // the others. A new scalar needs an unused value of the form 4n + 1.
    BinaryUint64 = 17,

    QuotedString = 3,
    Numeric = 7,
    UnquotedString = 11,
    PlusSign = 19,
    None = 23,
    PercentLiteral = 27,
};

constexpr std::array<EReadStartCase, 256> MakeStartStateTable()
{
    std::array<EReadStartCase, 256> table{};
    for (auto& entry : table) {
        // Value-initialised entries are 0, which is BinaryString, so without this fill a byte not
        // listed below would be read as a binary string.
        entry = EReadStartCase::None;
    }
    table[0x01] = EReadStartCase::BinaryString;
    table[0x02] = EReadStartCase::BinaryInt64;
    table[0x03] = EReadStartCase::BinaryDouble;
    table[0x04] = EReadStartCase::BinaryFalse;
    table[0x05] = EReadStartCase::BinaryTrue;
    table[0x06] = EReadStartCase::BinaryUint64;
    table['"'] = EReadStartCase::QuotedString;
    table['-'] = EReadStartCase::Numeric;
    for (int ch = '0'; ch <= '9'; ++ch) {
        table[ch] = EReadStartCase::Numeric;
    }
    for (int ch = 'a'; ch <= 'z'; ++ch) {
        table[ch] = EReadStartCase::UnquotedString;
    }
    for (int ch = 'A'; ch <= 'Z'; ++ch) {
        table[ch] = EReadStartCase::UnquotedString;
    }
    table['_'] = EReadStartCase::UnquotedString;
    table['+'] = EReadStartCase::PlusSign;
    table['%'] = EReadStartCase::PercentLiteral;
    const std::pair<char, ETokenType> special[] = {
        {';', ETokenType::Semicolon},
        {'=', ETokenType::Equals},
        {'#', ETokenType::Hash},
        {'[', ETokenType::LeftBracket},
        {']', ETokenType::RightBracket},
        {'{', ETokenType::LeftBrace},
        {'}', ETokenType::RightBrace},
        {'<', ETokenType::LeftAngle},
        {'>', ETokenType::RightAngle},
        {'(', ETokenType::LeftParenthesis},
        {')', ETokenType::RightParenthesis},
        {':', ETokenType::Colon},
        {',', ETokenType::Comma},
        {'/', ETokenType::Slash},
    };
    for (auto [ch, type] : special) {
        // The token type sits above the two class bits: a type of 5 would be stored as 5 * 4 + 2 =
        // 22 and come back in GetToken as 22 >> 2 = 5. The result has to fit in eight bits, so
        // types used here cannot exceed 63.
        table[static_cast<uint8_t>(ch)] = static_cast<EReadStartCase>(
            (static_cast<uint8_t>(type) << 2) | static_cast<uint8_t>(EReadStartCase::OtherSpecialToken));
    }
    return table;
}

inline constexpr std::array<EReadStartCase, 256> StartStateTable = MakeStartStateTable();

template <class TBlockStream, bool TrackLinePositions>
class TLexer
    : public TLexerBase<TBlockStream, TrackLinePositions>
{
    using TBase = TLexerBase<TBlockStream, TrackLinePositions>;

public:
    TLexer(const TBlockStream& blockStream, int64_t memoryLimit)
        : TBase(blockStream, memoryLimit)
    { }

    //! Points the reader at new data; the buffer and the position counter stay.
    void SetBuffer(const char* begin, const char* end)
    {
        TBlockStream::SetBuffer(begin, end);
    }

    static EReadStartCase GetStartState(char ch)
    {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        return StartStateTable[static_cast<uint8_t>(ch)];
    }

    void GetToken(TToken* token)
    {
        char ch = this->SkipSpaceAndGetChar();
        auto state = GetStartState(ch);
        auto stateBits = static_cast<uint8_t>(state);

        // NUL has the state None, so it must be caught before the dispatch, which would throw for
        // it. It is not consumed: in a space followed by NUL, only the space counts.
        if (ch == '\0') {
            *token = TToken::EndOfStream;
            return;
        }

        // A clear low bit means a binary string or a one-character token. Neither needs its first
        // byte again, so it is consumed for both.
        if ((stateBits & 1) == 0) {
            this->Advance(1);
            if (stateBits & 2) {
                *token = TToken(static_cast<ETokenType>(stateBits >> 2));
            } else {
                ZR_ASSERT(state == EReadStartCase::BinaryString);
                *token = TToken(this->ReadBinaryString());
            }
        } else if ((stateBits & 2) == 0) {
            this->Advance(1);
            switch (state) {
                case EReadStartCase::BinaryDouble:
                    *token = TToken(this->ReadBinaryDouble());
                    break;
                case EReadStartCase::BinaryInt64:
                    *token = TToken(this->ReadBinaryInt64());
                    break;
                case EReadStartCase::BinaryUint64:
                    *token = TToken(this->ReadBinaryUint64());
                    break;
                case EReadStartCase::BinaryFalse:
                    *token = TToken(false);
                    break;
                case EReadStartCase::BinaryTrue:
                    *token = TToken(true);
                    break;
                default:
                    ZR_ABORT();
            }
        } else {
            switch (state) {
                case EReadStartCase::QuotedString:
                    this->Advance(1);
                    *token = TToken(this->ReadQuotedString());
                    break;
                case EReadStartCase::Numeric:
                    ReadNumeric(token);
                    break;
                case EReadStartCase::PlusSign: {
                    this->Advance(1);
                    // GetChar<true> lets the data end here: a lone + becomes a Plus token, while
                    // in +5 the sign is dropped and the number reader sees only 5.
                    char next = this->template GetChar<true>();
                    if (IsDigitChar(next)) {
                        ReadNumeric(token);
                    } else {
                        *token = TToken(ETokenType::Plus);
                    }
                    break;
                }
                case EReadStartCase::UnquotedString:
                    *token = TToken(this->template ReadUnquotedString<true>());
                    break;
                case EReadStartCase::PercentLiteral: {
                    this->Advance(1);
                    char next = this->template GetChar<true>();
                    // One byte after the percent sign decides: t or f starts a boolean, and
                    // everything else goes to ReadNanOrInf, bad prefixes such as the x of %x
                    // included.
                    if (next == 't' || next == 'f') {
                        *token = TToken(this->template ReadBoolean<true>());
                    } else {
                        *token = TToken(this->template ReadNanOrInf<true>());
                    }
                    break;
                }
                case EReadStartCase::None:
                    // Thrown without consuming the byte and without the position that Convert adds
                    // to its errors.
                    THROW_ERROR_EXCEPTION("Unexpected %Qv", ch);
                default:
                    ZR_ABORT();
            }
        }
    }

private:
    template <class T>
    T Convert(TStringBuf text, TStringBuf fullText, ETokenType type)
    {
        try {
            return ConvertNumericText<T>(text);
        } catch (const std::exception& ex) {
            // Puts the conversion failure, an overflow for example, inside an error that quotes
            // the whole literal and carries the lexer's position.
            throw TErrorException() <<= ((CreateLiteralError(type, fullText.data(), fullText.size()) << static_cast<const TBase&>(*this))
                << TError(ex));
        }
    }

    void ReadNumeric(TToken* token)
    {
        TStringBuf text;
        // Names the base explicitly because this method hides the base reader, which yields only
        // the literal's text and kind.
        auto kind = TBase::template ReadNumeric<true>(&text);
        switch (kind) {
            case ENumericResult::Double:
                *token = TToken(Convert<double>(text, text, ETokenType::Double));
                break;
            case ENumericResult::Int64:
                *token = TToken(Convert<int64_t>(text, text, ETokenType::Int64));
                break;
            // The last character is the u suffix, which the conversion must not see: 5u converts
            // 5, but an error still quotes 5u.
            case ENumericResult::Uint64:
                *token = TToken(Convert<uint64_t>(text.SubStr(0, text.size() - 1), text, ETokenType::Uint64));
                break;
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail
