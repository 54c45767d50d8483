#pragma once

// NDetail::TParser: the push parser. One object reads one KSON document (a node, a list
// fragment or a map fragment) through its own lexer and stream and reports it to an
// IKsonConsumer as events, in document order, while it reads. It is made for one parse
// and used by one thread at a time.

#include "detail.h"

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/misc/finally.h>

#include <util/string/cast.h>
#include <util/string/escape.h>

#include <algorithm>
#include <exception>

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

inline constexpr char KeyValueSeparatorSymbol = '=';
inline constexpr char ItemSeparatorSymbol = ';';

//! The deepest nesting any push parse accepts, whatever its caller asks: the parser
//! recurses once per open node (a few hundred bytes of stack per level).
inline constexpr int MaxPushParserNestingLevel = 1024;

//! The deepest nesting the incremental parser runs on its small (256 KiB) execution
//! stack; deeper limits get the large one.
inline constexpr int MaxSmallStackNestingLevel = 256;

inline int32_t ClampNestingLevel(int32_t maxNestingLevel)
{
    return std::min(maxNestingLevel, MaxPushParserNestingLevel);
}

template <class TConsumer, class TBlockStream, size_t ContextSize, bool TrackLinePositions>
class TParser
    : public TLexerBase<TReaderWithContext<TBlockStream, ContextSize>, TrackLinePositions>
{
    using TBase = TLexerBase<TReaderWithContext<TBlockStream, ContextSize>, TrackLinePositions>;

public:
    TParser(const TBlockStream& blockStream, TConsumer* consumer, int64_t memoryLimit, int32_t maxNestingLevel)
        : TBase(TReaderWithContext<TBlockStream, ContextSize>(blockStream), memoryLimit)
        , Consumer_(consumer)
        , MaxNestingLevel_(ClampNestingLevel(maxNestingLevel))
    { }

    void DoParse(EKsonType parsingMode)
    {
        try {
            switch (parsingMode) {
                case EKsonType::Node:
                    ParseNode<true>();
                    break;
                case EKsonType::ListFragment:
                    ParseListFragment<true>('\0');
                    break;
                case EKsonType::MapFragment:
                    ParseMapFragment<true>('\0');
                    break;
                default:
                    ZR_ABORT();
            }

            if (char ch = this->SkipTrailingSpaceAndNuls(); ch != '\0') {
                ThrowWithPosition(CreateStrayByteError(ch));
            }
        } catch (const std::exception& ex) {
            auto [context, contextPosition] = this->GetContextFromCheckpoint();
            auto error = TError("Error occurred while parsing KSON")
                << TErrorAttribute("context", EscapeC(context))
                << TErrorAttribute("context_pos", static_cast<uint64_t>(contextPosition))
                << TError(ex);
            throw TErrorException() <<= std::move(error);
        }
    }

private:
    TConsumer* const Consumer_;
    int32_t NestingLevel_ = 0;
    const int32_t MaxNestingLevel_;

    [[noreturn]] void ThrowWithPosition(const TError& error) const
    {
        throw TErrorException() <<= (error << static_cast<const TBase&>(*this));
    }

    template <bool AllowFinish>
    void ParseNode()
    {
        ParseNode<AllowFinish>(this->SkipSpaceAndGetChar());
    }

    template <bool AllowFinish>
    void ParseNode(char ch)
    {
        if (NestingLevel_ >= MaxNestingLevel_) {
            THROW_ERROR_EXCEPTION("Depth limit exceeded while parsing KSON")
                << TErrorAttribute("limit", MaxNestingLevel_);
        }
        ++NestingLevel_;
        auto nestingGuard = Finally([this] { --NestingLevel_; });

        this->CheckpointContext();
        if (ch == '<') {
            this->Advance(1);
            ParseAttributes();
            ch = this->SkipSpaceAndGetChar();
            this->CheckpointContext();
        }

        switch (ch) {
            case '\x01':
                this->Advance(1);
                Consumer_->OnStringScalar(this->ReadBinaryString());
                return;
            case '\x02':
                this->Advance(1);
                Consumer_->OnInt64Scalar(this->ReadBinaryInt64());
                return;
            case '\x03':
                this->Advance(1);
                Consumer_->OnDoubleScalar(this->ReadBinaryDouble());
                return;
            case '\x04':
                this->Advance(1);
                Consumer_->OnBooleanScalar(false);
                return;
            case '\x05':
                this->Advance(1);
                Consumer_->OnBooleanScalar(true);
                return;
            case '\x06':
                this->Advance(1);
                Consumer_->OnUint64Scalar(this->ReadBinaryUint64());
                return;
            case '"':
                this->Advance(1);
                Consumer_->OnStringScalar(this->template ReadQuotedString</*MayViewInput*/ true>());
                return;
            case '#':
                this->Advance(1);
                Consumer_->OnEntity();
                return;
            case '[':
                this->Advance(1);
                ParseList();
                return;
            case '{':
                this->Advance(1);
                ParseMap();
                return;
            case '-':
            case '+':
                ReadNumeric<AllowFinish>();
                return;
            case '%': {
                this->Advance(1);
                char next = this->template GetChar<AllowFinish>();
                if (next == 't' || next == 'f') {
                    Consumer_->OnBooleanScalar(this->template ReadBoolean<AllowFinish>());
                } else {
                    Consumer_->OnDoubleScalar(this->template ReadNanOrInf<AllowFinish>());
                }
                return;
            }
            case '\0':
                ThrowWithPosition(TError("Unexpected end of stream while parsing node"));
            default:
                break;
        }

        if (IsDigitChar(ch)) {
            ReadNumeric<AllowFinish>();
        } else if (IsAlphaChar(ch) || ch == '_') {
            Consumer_->OnStringScalar(this->template ReadUnquotedString<AllowFinish, /*MayViewInput*/ true>());
        } else {
            ThrowWithPosition(TError("Unexpected %Qv while parsing node", ch));
        }
    }

    // An item's value (after its key or as a list item): binary scalars, entities, short
    // text integers and maps and lists without attributes, the most frequent items of
    // documents, without the call of ParseNode; anything else (and a node beyond the
    // nesting limit) is left to it. Each reads and reports as ParseNode would.
    // #belowLimit: the nesting level is below the limit, so the value may open a node.
    template <bool AllowFinish>
    K_FORCE_INLINE void ParseItemValue(char ch, bool belowLimit)
    {
        if (!TryParseScalar<AllowFinish>(ch, belowLimit)) {
            ParseNode<AllowFinish>(ch);
        }
    }

    template <bool AllowFinish>
    K_FORCE_INLINE bool TryParseScalar(char ch, bool belowLimit)
    {
        if (!belowLimit) {
            return false;
        }
        this->CheckpointContext();
        switch (ch) {
            case '\x01':
                this->Advance(1);
                Consumer_->OnStringScalar(this->ReadBinaryString());
                return true;
            case '\x02':
                this->Advance(1);
                Consumer_->OnInt64Scalar(this->ReadBinaryInt64());
                return true;
            case '\x03':
                this->Advance(1);
                Consumer_->OnDoubleScalar(this->ReadBinaryDouble());
                return true;
            case '\x04':
                this->Advance(1);
                Consumer_->OnBooleanScalar(false);
                return true;
            case '\x05':
                this->Advance(1);
                Consumer_->OnBooleanScalar(true);
                return true;
            case '\x06':
                this->Advance(1);
                Consumer_->OnUint64Scalar(this->ReadBinaryUint64());
                return true;
            case '#':
                this->Advance(1);
                Consumer_->OnEntity();
                return true;
            case '{':
            case '[':
                // The level is given back at the end of the collection; an error ends the
                // whole parse, so it needs no restoring then.
                ++NestingLevel_;
                this->Advance(1);
                if (ch == '{') {
                    ParseMap();
                } else {
                    ParseList();
                }
                --NestingLevel_;
                return true;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                uint64_t value;
                switch (this->template TryReadQuickInteger<AllowFinish>(&value)) {
                    case ENumericResult::Int64:
                        Consumer_->OnInt64Scalar(static_cast<int64_t>(value));
                        return true;
                    case ENumericResult::Uint64:
                        Consumer_->OnUint64Scalar(value);
                        return true;
                    case ENumericResult::Double:
                        // Anything else that starts as a number, read as ParseNode reads it.
                        ReadNumeric<AllowFinish>();
                        return true;
                }
                return false;
            }
            default:
                return false;
        }
    }

    void ParseAttributes()
    {
        this->CheckpointContext();
        Consumer_->OnBeginAttributes();
        ParseMapFragment<false>('>');
        this->CheckpointContext();
        this->SkipCharToken('>');
        Consumer_->OnEndAttributes();
    }

    void ParseMap()
    {
        this->CheckpointContext();
        Consumer_->OnBeginMap();
        ParseMapFragment<false>('}');
        this->CheckpointContext();
        this->SkipCharToken('}');
        Consumer_->OnEndMap();
    }

    void ParseList()
    {
        this->CheckpointContext();
        Consumer_->OnBeginList();
        ParseListFragment<false>(']');
        this->CheckpointContext();
        this->SkipCharToken(']');
        Consumer_->OnEndList();
    }

    // Consumes #symbol when it is the very next byte of the block, as the general path
    // (skip whitespace, checkpoint, compare) would; false with nothing done otherwise.
    K_FORCE_INLINE bool TrySkipAdjacentSymbol(char symbol)
    {
        if (!this->IsEmpty() && *this->Current() == symbol) {
            this->CheckpointContext();
            this->Advance(1);
            return true;
        }
        return false;
    }

    // After an item: consumes the separator and returns the byte that follows, or
    // returns #endSymbol unconsumed.
    template <bool AllowFinish>
    K_FORCE_INLINE char SkipItemSeparator(char endSymbol)
    {
        if (!TrySkipAdjacentSymbol(ItemSeparatorSymbol)) {
            char ch = this->template SkipSpaceAndGetChar<AllowFinish>();
            this->CheckpointContext();
            if (ch != ItemSeparatorSymbol) {
                if (ch != endSymbol) {
                    ThrowWithPosition(TError("Expected %Qv or %Qv but %Qv found",
                        ItemSeparatorSymbol,
                        endSymbol,
                        ch));
                }
                return ch;
            }
            this->Advance(1);
        }
        return this->template SkipSpaceAndGetChar<AllowFinish>();
    }

    // Inlined into ParseList and ParseMap: one call per level of nesting. The level stays
    // the same throughout a fragment (a nested node gives back the level it takes).
    template <bool AllowFinish>
    K_FORCE_INLINE void ParseListFragment(char endSymbol)
    {
        const bool belowLimit = NestingLevel_ < MaxNestingLevel_;
        char ch = this->template SkipSpaceAndGetChar<AllowFinish>();
        while (ch != endSymbol) {
            this->CheckpointContext();
            Consumer_->OnListItem();
            ParseItemValue<AllowFinish>(ch, belowLimit);
            ch = SkipItemSeparator<AllowFinish>(endSymbol);
        }
    }

    template <bool AllowFinish>
    K_FORCE_INLINE void ParseMapFragment(char endSymbol)
    {
        const bool belowLimit = NestingLevel_ < MaxNestingLevel_;
        char ch = this->template SkipSpaceAndGetChar<AllowFinish>();
        while (ch != endSymbol) {
            ParseKey(ch);
            if (!TrySkipAdjacentSymbol(KeyValueSeparatorSymbol)) {
                ch = this->template SkipSpaceAndGetChar<AllowFinish>();
                this->CheckpointContext();
                if (ch != KeyValueSeparatorSymbol) {
                    ThrowWithPosition(TError("Expected %Qv but %Qv found", KeyValueSeparatorSymbol, ch));
                }
                this->Advance(1);
            }
            ch = this->SkipSpaceAndGetChar();
            ParseItemValue<AllowFinish>(ch, belowLimit);
            ch = SkipItemSeparator<AllowFinish>(endSymbol);
        }
    }

    // Binary keys in line; text keys through ParseTextKey.
    K_FORCE_INLINE void ParseKey(char ch)
    {
        if (ch == '\x01') {
            this->CheckpointContext();
            Consumer_->OnKeyedItem(this->ReadMarkedShortBinaryString());
        } else {
            ParseTextKey(ch);
        }
    }

    K_NO_INLINE void ParseTextKey(char ch)
    {
        this->CheckpointContext();
        if (ch == '"') {
            this->Advance(1);
            Consumer_->OnKeyedItem(this->template ReadQuotedString</*MayViewInput*/ true>());
        } else if (IsAlphaChar(ch) || ch == '_') {
            Consumer_->OnKeyedItem(this->template ReadUnquotedString</*MayViewInput*/ false, true>());
        } else {
            ThrowWithPosition(TError("Unexpected %Qv while parsing key", ch));
        }
    }

    template <class T>
    T ConvertNumber(TStringBuf text, TStringBuf fullText, ETokenType type)
    {
        try {
            return ConvertNumericText<T>(text);
        } catch (const std::exception& ex) {
            ThrowWithPosition(CreateLiteralError(type, fullText.data(), fullText.size()) << TError(ex));
        }
    }

    template <bool AllowFinish>
    void ReadNumeric()
    {
        TStringBuf text;
        auto kind = TBase::template ReadNumeric<AllowFinish>(&text);
        switch (kind) {
            case ENumericResult::Double:
                Consumer_->OnDoubleScalar(ConvertNumber<double>(text, text, ETokenType::Double));
                break;
            case ENumericResult::Int64:
                Consumer_->OnInt64Scalar(ConvertNumber<int64_t>(text, text, ETokenType::Int64));
                break;
            case ENumericResult::Uint64:
                Consumer_->OnUint64Scalar(ConvertNumber<uint64_t>(
                    text.SubStr(0, text.size() - 1),
                    text,
                    ETokenType::Uint64));
                break;
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail
