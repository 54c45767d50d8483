/*
 * Defines the templates that turn KSON input into visitor events or cursor callbacks. A single
 * token step peeks at a byte, lets the lexer read the token, reports it to the syntax checker and
 * then calls the visitor. Whole values are traversed by repeating that step until the checker's
 * nesting level falls below the level of the opening token, so the checker has to see the tokens
 * in input order. The cursor helpers at the end work one layer up: they look at the current item
 * and let a caller's function consume the contents of a map or list.
 */
#ifndef PULL_PARSER_INL_H_
#error "Direct inclusion of this file is not allowed, include pull_parser.h"
// For the sake of sane code completion.
#include "pull_parser.h"
#endif

#include <util/string/cast.h>

#include <type_traits>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

//! Converts the text of a number, turning a conversion failure into the literal error.
template <class T>
T ConvertNumericLiteral(TStringBuf text, TStringBuf fullText, ETokenType tokenType)
{
    try {
        return ConvertNumericText<T>(text);
    } catch (const std::exception& ex) {
        // The error shows fullText rather than the text that was converted, because the caller may
        // have cut off a type suffix. The conversion failure is kept as the inner error.
        throw TErrorException() <<= (CreateLiteralError(tokenType, fullText.data(), fullText.size()) << TError(ex));
    }
}

[[noreturn]] void ThrowUnexpectedByte(char ch);

} // namespace NDetail

// Raises events up to and including the next real token and returns what the visitor returned for
// it. Since the return type is deduced, the visitor's value events, begin and end events and
// OnEndOfStream must all return the same type; the results of OnSeparator and OnEquality are
// dropped.
template <class TVisitor>
K_FORCE_INLINE decltype(auto) TKsonPullParser::VisitNextToken(TVisitor* visitor)
{
    using NDetail::IsAlphaChar;
    using NDetail::IsDigitChar;

    while (true) {
        // This peeks without consuming, so each branch has to move the lexer itself before it
        // returns or loops.
        char ch = Lexer_.GetChar<true>();
        switch (ch) {
            case '\0':
                // A NUL byte reads as the end of the input: it is not consumed, and
                // nothing after it is read.
                SyntaxChecker_.OnEndOfStream();
                return visitor->OnEndOfStream();

            case '<':
                Lexer_.Advance(1);
                // The checker is told before the visitor, so a nesting level read after this step
                // already counts the opened attributes. The traversal functions below depend on
                // that.
                SyntaxChecker_.OnBeginAttributes();
                return visitor->OnBeginAttributes();

            case '>':
                Lexer_.Advance(1);
                SyntaxChecker_.OnEndAttributes();
                return visitor->OnEndAttributes();

            case '[':
                Lexer_.Advance(1);
                SyntaxChecker_.OnBeginList();
                return visitor->OnBeginList();

            case ']':
                Lexer_.Advance(1);
                SyntaxChecker_.OnEndList();
                return visitor->OnEndList();

            case '{':
                Lexer_.Advance(1);
                SyntaxChecker_.OnBeginMap();
                return visitor->OnBeginMap();

            case '}':
                Lexer_.Advance(1);
                SyntaxChecker_.OnEndMap();
                return visitor->OnEndMap();

            case ';':
                SyntaxChecker_.OnItemSeparator();
                Lexer_.Advance(1);
                visitor->OnSeparator();
                // A separator does not finish the step. For the input "; 5" one call raises
                // OnSeparator, skips the space and then returns the result of OnInt64(5).
                continue;

            case '=':
                SyntaxChecker_.OnKeyValueSeparator();
                Lexer_.Advance(1);
                visitor->OnEquality();
                continue;

            case '#':
                Lexer_.Advance(1);
                SyntaxChecker_.OnNonStringValue(EKsonItemType::EntityValue);
                return visitor->OnEntity();

            case '"': {
                Lexer_.Advance(1);
                auto value = Lexer_.template ReadQuotedString</*MayViewInput*/ true>();
                SyntaxChecker_.OnStringValue();
                // The string may be a view into the input, so a visitor that needs the text after
                // the callback should copy it.
                return visitor->OnString(value);
            }

            case '\x01': {
                Lexer_.Advance(1);
                SyntaxChecker_.OnStringValue();
                auto value = Lexer_.ReadBinaryString();
                return visitor->OnString(value);
            }

            case '\x02': {
                Lexer_.Advance(1);
                auto value = Lexer_.ReadBinaryInt64();
                SyntaxChecker_.OnNonStringValue(EKsonItemType::Int64Value);
                return visitor->OnInt64(value);
            }

            case '\x03': {
                Lexer_.Advance(1);
                auto value = Lexer_.ReadBinaryDouble();
                SyntaxChecker_.OnNonStringValue(EKsonItemType::DoubleValue);
                return visitor->OnDouble(value);
            }

            case '\x04':
            case '\x05':
                Lexer_.Advance(1);
                SyntaxChecker_.OnNonStringValue(EKsonItemType::BooleanValue);
                // The marker byte is itself the value: \x04 gives false and \x05 gives true, with
                // no payload to read.
                return visitor->OnBoolean(ch == '\x05');

            case '\x06': {
                Lexer_.Advance(1);
                auto value = Lexer_.ReadBinaryUint64();
                SyntaxChecker_.OnNonStringValue(EKsonItemType::Uint64Value);
                return visitor->OnUint64(value);
            }

            case '%': {
                Lexer_.Advance(1);
                // The percent sign is already consumed, so the next character picks the literal:
                // 't' or 'f' means a boolean, and anything else is left to ReadNanOrInf to accept
                // or reject.
                char next = Lexer_.GetChar<false>();
                if (next == 't' || next == 'f') {
                    SyntaxChecker_.OnNonStringValue(EKsonItemType::BooleanValue);
                    return visitor->OnBoolean(Lexer_.ReadBoolean<false>());
                }
                SyntaxChecker_.OnNonStringValue(EKsonItemType::DoubleValue);
                return visitor->OnDouble(Lexer_.ReadNanOrInf<false>());
            }

            case ' ':
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
                Lexer_.SkipSpaceAndGetChar<true>();
                continue;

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
                // Short integers, the bulk of text documents, straight from the block; the
                // rest (and whatever lies across blocks) as below, with the same result.
                uint64_t value;
                // Value is meaningful only for the Int64 and Uint64 results. Double here means
                // that the quick path declined, not that a double was read; both breaks then lead
                // to the general number code below, which reads the number again from its first
                // character.
                switch (Lexer_.template TryReadQuickInteger</*AllowFinish*/ true>(&value)) {
                    case NDetail::ENumericResult::Int64:
                        SyntaxChecker_.OnNonStringValue(EKsonItemType::Int64Value);
                        return visitor->OnInt64(static_cast<int64_t>(value));
                    case NDetail::ENumericResult::Uint64:
                        SyntaxChecker_.OnNonStringValue(EKsonItemType::Uint64Value);
                        return visitor->OnUint64(value);
                    case NDetail::ENumericResult::Double:
                        break;
                }
                break;
            }

            default:
                break;
        }

        // Reached by numbers the quick path declined, and by those with a leading '+', which has
        // no case in the switch above.
        if (IsDigitChar(ch) || ch == '-' || ch == '+') {
            TStringBuf text;
            auto kind = Lexer_.ReadNumeric<true>(&text);
            switch (kind) {
                case NDetail::ENumericResult::Int64: {
                    auto value = NDetail::ConvertNumericLiteral<int64_t>(text, text, ETokenType::Int64);
                    SyntaxChecker_.OnNonStringValue(EKsonItemType::Int64Value);
                    return visitor->OnInt64(value);
                }
                case NDetail::ENumericResult::Uint64: {
                    // The last character of the token is the type suffix and is not part of the
                    // number, so a three-character token is converted from its first two. The
                    // whole token is still passed along for the error text.
                    auto value = NDetail::ConvertNumericLiteral<uint64_t>(
                        text.SubStr(0, text.size() - 1),
                        text,
                        ETokenType::Uint64);
                    SyntaxChecker_.OnNonStringValue(EKsonItemType::Uint64Value);
                    return visitor->OnUint64(value);
                }
                case NDetail::ENumericResult::Double:
                default: {
                    auto value = NDetail::ConvertNumericLiteral<double>(text, text, ETokenType::Double);
                    SyntaxChecker_.OnNonStringValue(EKsonItemType::DoubleValue);
                    return visitor->OnDouble(value);
                }
            }
        }

        // Unquoted strings start with a letter or an underscore; a leading digit or sign has
        // already been taken as a number above.
        if (IsAlphaChar(ch) || ch == '_') {
            auto value = Lexer_.template ReadUnquotedString</*AllowFinish*/ true, /*MayViewInput*/ true>();
            SyntaxChecker_.OnStringValue();
            return visitor->OnString(value);
        }

        // This call must not return: ch has not been consumed, so another turn of the loop would
        // meet the same byte again.
        NDetail::ThrowUnexpectedByte(ch);
    }
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

//! Passes every event on and notes whether the first token opened an attribute map or
//! any composite.
template <class TVisitor>
class TForwardingVisitor
{
public:
    // The visitor is borrowed and must outlive this object. The flags start false and are not
    // reset, so an instance is meant for a single token.
    explicit TForwardingVisitor(TVisitor* visitor)
        : Visitor_(visitor)
    { }

    bool IsAttributes = false;
    bool IsComposite = false;

    void OnBeginAttributes()
    {
        IsAttributes = true;
        // Both flags are needed: IsComposite makes the traversal run to the closing token, while
        // IsAttributes tells it that a value still follows.
        IsComposite = true;
        Visitor_->OnBeginAttributes();
    }

    void OnEndAttributes()
    {
        // Closing events leave the flags alone, so a first token that closes something ends the
        // traversal at once, as a scalar does.
        Visitor_->OnEndAttributes();
    }

    void OnBeginMap()
    {
        IsComposite = true;
        Visitor_->OnBeginMap();
    }

    void OnEndMap()
    {
        Visitor_->OnEndMap();
    }

    void OnBeginList()
    {
        IsComposite = true;
        Visitor_->OnBeginList();
    }

    void OnEndList()
    {
        Visitor_->OnEndList();
    }

    void OnString(TStringBuf value)
    {
        Visitor_->OnString(value);
    }

    void OnInt64(int64_t value)
    {
        Visitor_->OnInt64(value);
    }

    void OnUint64(uint64_t value)
    {
        Visitor_->OnUint64(value);
    }

    void OnDouble(double value)
    {
        Visitor_->OnDouble(value);
    }

    void OnBoolean(bool value)
    {
        Visitor_->OnBoolean(value);
    }

    void OnEntity()
    {
        Visitor_->OnEntity();
    }

    void OnEndOfStream()
    {
        Visitor_->OnEndOfStream();
    }

    void OnEquality()
    {
        Visitor_->OnEquality();
    }

    void OnSeparator()
    {
        Visitor_->OnSeparator();
    }

private:
    TVisitor* const Visitor_;
};

} // namespace NDetail

// The loop of a traversal holds its own copy of the token step, the visitor's events in
// line: a call per token would cost about as much as the token itself.
template <class TVisitor>
void TKsonPullParser::VisitTokensDownToLevel(TVisitor* visitor, uint32_t level)
{
    // The level must be that of an already opened composite, hence at least 1. For "[1;[2]]" the
    // first bracket gives level 1, the inner list raises it to 2 and back to 1, and the last
    // bracket drops it to 0, which ends the loop. The closing token has been passed to the visitor
    // by then.
    while (SyntaxChecker_.GetNestingLevel() >= level) {
        VisitNextToken(visitor);
    }
}

// Reads one value from the input, starting with a token not yet read. With stopAfterAttributes set
// it stops after a leading attribute map; a value without attributes is still traversed whole.
template <class TVisitor>
void TKsonPullParser::TraverseComplexValueOrAttributes(TVisitor* visitor, bool stopAfterAttributes)
{
    NDetail::TForwardingVisitor<TVisitor> forwardingVisitor(visitor);
    // Only the first token goes through the wrapper, since it alone decides how to go on. The
    // remaining tokens go straight to the visitor.
    VisitNextToken(&forwardingVisitor);
    if (!forwardingVisitor.IsComposite) {
        return;
    }
    VisitTokensDownToLevel(visitor, SyntaxChecker_.GetNestingLevel());
    if (!stopAfterAttributes && forwardingVisitor.IsAttributes) {
        // For "<a=1>[2]" the first pass ends at '>', and this call then handles "[2]" as a value
        // of its own.
        TraverseComplexValueOrAttributes(visitor, stopAfterAttributes);
    }
}

// Same traversal for a value whose first item has already been taken from the parser. The item
// must be the latest one read, because the level of its contents is taken from the checker's
// present state.
template <class TVisitor>
void TKsonPullParser::TraverseComplexValueOrAttributes(TVisitor* visitor, const TKsonItem& item, bool stopAfterAttributes)
{
    auto runInnerLoop = [&] {
        // The checker counted the opening token when the item was read, so the present level is
        // already that of the contents.
        VisitTokensDownToLevel(visitor, SyntaxChecker_.GetNestingLevel());
    };

    switch (item.GetType()) {
        case EKsonItemType::BeginMap:
            visitor->OnBeginMap();
            runInnerLoop();
            return;
        case EKsonItemType::BeginList:
            visitor->OnBeginList();
            runInnerLoop();
            return;
        case EKsonItemType::BeginAttributes:
            visitor->OnBeginAttributes();
            runInnerLoop();
            if (!stopAfterAttributes) {
                // The value after the attributes has not been read yet, so the overload that
                // starts from the input takes over.
                TraverseComplexValueOrAttributes(visitor, stopAfterAttributes);
            }
            return;
        case EKsonItemType::EntityValue:
            visitor->OnEntity();
            return;
        case EKsonItemType::BooleanValue:
            visitor->OnBoolean(item.UncheckedAsBoolean());
            return;
        case EKsonItemType::Int64Value:
            visitor->OnInt64(item.UncheckedAsInt64());
            return;
        case EKsonItemType::Uint64Value:
            visitor->OnUint64(item.UncheckedAsUint64());
            return;
        case EKsonItemType::DoubleValue:
            visitor->OnDouble(item.UncheckedAsDouble());
            return;
        case EKsonItemType::StringValue:
            visitor->OnString(item.UncheckedAsString());
            return;
        case EKsonItemType::EndOfStream:
        case EKsonItemType::EndMap:
        case EKsonItemType::EndList:
        case EKsonItemType::EndAttributes:
        default:
            // Closing items and the end of the stream do not begin a value. Callers must rule them
            // out beforehand, as passing one aborts the process.
            ZR_ABORT();
    }
}

////////////////////////////////////////////////////////////////////////////////

template <EKsonItemType BeginItemType, EKsonItemType EndItemType, class TFunction>
void TKsonPullParserCursor::ParseComposite(TStringBuf description, TFunction function)
{
    // The check comes before any movement, so on a mismatch the cursor still stands on the
    // offending item. Attributes in front of the composite count as a mismatch too.
    if (Current_.GetType() != BeginItemType) {
        ThrowUnexpectedKsonTokenException(description, *this, {BeginItemType});
    }
    Next();
    while (Current_.GetType() != EndItemType) {
        // The function must move the cursor past what it handles, or the loop will not end. It is
        // not called for an empty composite, and the same function object serves all calls, so its
        // state carries over.
        function(this);
    }
    // Steps over the closing item, leaving the cursor on whatever follows the composite.
    Next();
}

// The loop knows nothing of pairs, so the function should consume both key and value. For "{a=1}"
// it then runs once; if it took just the key, it would be called again standing on the value.
template <class TFunction>
void TKsonPullParserCursor::ParseMap(TFunction function)
{
    ParseComposite<EKsonItemType::BeginMap, EKsonItemType::EndMap>("map", std::move(function));
}

// The function is called with the cursor on the first item of an element, which may be the start
// of attributes or of a nested composite, and has to consume that element whole.
template <class TFunction>
void TKsonPullParserCursor::ParseList(TFunction function)
{
    ParseComposite<EKsonItemType::BeginList, EKsonItemType::EndList>("list", std::move(function));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
