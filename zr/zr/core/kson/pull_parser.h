#pragma once

// TKsonPullParser reads KSON (text, binary or both mixed) from a zero-copy input and
// hands it out one TKsonItem per Next(), checking the token order with the syntax
// checker and the nesting limit; it can skip, replay or transfer whole values and copy
// the bytes it consumes to a stream (recording). TKsonPullParserCursor holds the current
// item and is the form in which readers walk a parser. A parser and its cursor are used
// by one thread at a time; neither owns its input, output or consumer.

#include "detail.h"
#include "pull_parser_item.h"
#include "syntax_checker.h"

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson_string/string.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/stream/output.h>
#include <util/stream/zerocopy.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

struct IKsonConsumer;
class TCheckedKsonTokenWriter;

namespace NDetail {

////////////////////////////////////////////////////////////////////////////////

//! The block reader of the pull parser: the current block of a zero-copy input, the
//! count of bytes consumed and the recording of consumed bytes.
class TZeroCopyInputStreamReader
{
public:
    explicit TZeroCopyInputStreamReader(IZeroCopyInput* input)
        : Input_(input)
    { }

    const char* Begin() const
    {
        return Begin_;
    }

    const char* Current() const
    {
        return Current_;
    }

    const char* End() const
    {
        return End_;
    }

    bool IsFinished() const
    {
        return Finished_;
    }

    void Advance(size_t bytes)
    {
        Current_ += bytes;
    }

    void RefreshBlock();

    uint64_t GetTotalReadSize() const
    {
        return ReadBlocksSize_ + static_cast<uint64_t>(Current_ - Begin_);
    }

    void StartRecording(IOutputStream* out);
    void CancelRecording();
    void FinishRecording();

private:
    IZeroCopyInput* Input_;
    const char* Begin_ = nullptr;
    const char* End_ = nullptr;
    const char* Current_ = nullptr;
    uint64_t ReadBlocksSize_ = 0;
    bool Finished_ = false;
    const char* RecordStart_ = nullptr;
    IOutputStream* RecordOutput_ = nullptr;
};

using TPullParserLexer = TLexerBase<TReaderWithContext<TZeroCopyInputStreamReader, 64>, false>;

////////////////////////////////////////////////////////////////////////////////

//! The visitor of Next: one fresh item per token.
class TKsonItemCreatingVisitor
{
public:
    TKsonItem OnBeginAttributes()
    {
        return TKsonItem::Simple(EKsonItemType::BeginAttributes);
    }

    TKsonItem OnEndAttributes()
    {
        return TKsonItem::Simple(EKsonItemType::EndAttributes);
    }

    TKsonItem OnBeginMap()
    {
        return TKsonItem::Simple(EKsonItemType::BeginMap);
    }

    TKsonItem OnEndMap()
    {
        return TKsonItem::Simple(EKsonItemType::EndMap);
    }

    TKsonItem OnBeginList()
    {
        return TKsonItem::Simple(EKsonItemType::BeginList);
    }

    TKsonItem OnEndList()
    {
        return TKsonItem::Simple(EKsonItemType::EndList);
    }

    //! Throws when the string is too long for an item (4 GiB and more).
    TKsonItem OnString(TStringBuf value)
    {
        if (value.size() > std::numeric_limits<uint32_t>::max()) [[unlikely]] {
            ThrowStringTooLong(value.size());
        }
        return TKsonItem::String(value.data(), static_cast<uint32_t>(value.size()));
    }

    TKsonItem OnInt64(int64_t value)
    {
        return TKsonItem::Int64(value);
    }

    TKsonItem OnUint64(uint64_t value)
    {
        return TKsonItem::Uint64(value);
    }

    TKsonItem OnDouble(double value)
    {
        return TKsonItem::Double(value);
    }

    TKsonItem OnBoolean(bool value)
    {
        return TKsonItem::Boolean(value);
    }

    TKsonItem OnEntity()
    {
        return TKsonItem::Simple(EKsonItemType::EntityValue);
    }

    TKsonItem OnEndOfStream()
    {
        return TKsonItem::Simple(EKsonItemType::EndOfStream);
    }

    void OnEquality()
    { }

    void OnSeparator()
    { }

private:
    [[noreturn]] static void ThrowStringTooLong(size_t length);
};

//! Does nothing at every event; skipping runs the traversal with it.
class TNullVisitor
{
public:
    void OnBeginAttributes() { }
    void OnEndAttributes() { }
    void OnBeginMap() { }
    void OnEndMap() { }
    void OnBeginList() { }
    void OnEndList() { }
    void OnString(TStringBuf /*value*/) { }
    void OnInt64(int64_t /*value*/) { }
    void OnUint64(uint64_t /*value*/) { }
    void OnDouble(double /*value*/) { }
    void OnBoolean(bool /*value*/) { }
    void OnEntity() { }
    void OnEndOfStream() { }
    void OnEquality() { }
    void OnSeparator() { }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

class TKsonPullParser
{
public:
    //! The input must outlive the parser. The nesting limit is kept as given (a negative
    //! one as its unsigned 32-bit value); at most limit - 1 containers may be open.
    TKsonPullParser(IZeroCopyInput* input, EKsonType type, int nestingLevelLimit = 256);

    //! The next item; EndOfStream at the end and on every call after it.
    TKsonItem Next();

    //! Skips the value that `item` (the item the last Next returned) begins.
    void SkipComplexValue(const TKsonItem& item);
    //! Skips the attribute map that `item` (a BeginAttributes) begins.
    void SkipAttributes(const TKsonItem& item);

    void TransferComplexValue(IKsonConsumer* consumer, const TKsonItem& item);
    void TransferComplexValue(TCheckedKsonTokenWriter* writer, const TKsonItem& item);

    //! Reads one value from the current position, or only the attribute map in front
    //! of it when `stopAfterAttributes` is set, and reports its tokens to the visitor.
    template <class TVisitor>
    void TraverseComplexValueOrAttributes(TVisitor* visitor, bool stopAfterAttributes);
    //! The same, starting at `item`, which the last Next returned and which begins a value.
    template <class TVisitor>
    void TraverseComplexValueOrAttributes(TVisitor* visitor, const TKsonItem& item, bool stopAfterAttributes);

    uint64_t GetTotalReadSize() const
    {
        return Lexer_.GetTotalReadSize();
    }

    EKsonType GetKsonType() const
    {
        return Type_;
    }

    //! "offset", "context", "context_pos" and "marked_context" for the current position.
    std::vector<TErrorAttribute> GetErrorAttributes() const;

    void StartRecording(IOutputStream* out)
    {
        Lexer_.StartRecording(out);
    }

    void CancelRecording()
    {
        Lexer_.CancelRecording();
    }

    void FinishRecording()
    {
        Lexer_.FinishRecording();
    }

    const NDetail::TKsonSyntaxChecker& GetSyntaxChecker() const
    {
        return SyntaxChecker_;
    }

private:
    NDetail::TPullParserLexer Lexer_;
    NDetail::TKsonSyntaxChecker SyntaxChecker_;
    const EKsonType Type_;

    //! One token step: reads tokens until one yields a visitor result (separators,
    //! "=" and whitespace go on reading) and returns that result.
    template <class TVisitor>
    K_FORCE_INLINE decltype(auto) VisitNextToken(TVisitor* visitor);

    //! Token steps until the nesting level falls below `level`.
    template <class TVisitor>
    K_NO_INLINE void VisitTokensDownToLevel(TVisitor* visitor, uint32_t level);

    [[noreturn]] void ThrowWrappedError(const std::exception& ex) const;
};

////////////////////////////////////////////////////////////////////////////////

class TKsonPullParserCursor
{
public:
    //! Reads the first item; the parser must outlive the cursor.
    explicit TKsonPullParserCursor(TKsonPullParser* parser)
        : IsOnFragmentStart_(parser->GetKsonType() != EKsonType::Node && parser->GetTotalReadSize() == 0)
        , Current_(parser->Next())
        , Parser_(parser)
    { }

    const TKsonItem& GetCurrent() const
    {
        return Current_;
    }

    const TKsonItem* operator->() const
    {
        return &Current_;
    }

    const TKsonItem& operator*() const
    {
        return Current_;
    }

    void Next()
    {
        if (IsOnFragmentStart_) [[unlikely]] {
            FailAsTryConsumeFragmentStartNotCalled();
        }
        Current_ = Parser_->Next();
    }

    void SkipComplexValue();
    void TransferComplexValue(IKsonConsumer* consumer);
    void TransferComplexValue(TCheckedKsonTokenWriter* writer);
    void SkipAttributes();
    void SkipComplexValueAndFinishRecording();

    template <class TFunction>
    void ParseMap(TFunction function);
    template <class TFunction>
    void ParseList(TFunction function);

    bool TryConsumeFragmentStart()
    {
        bool result = IsOnFragmentStart_;
        IsOnFragmentStart_ = false;
        return result;
    }

    std::vector<TErrorAttribute> GetErrorAttributes() const
    {
        return Parser_->GetErrorAttributes();
    }

    void StartRecording(IOutputStream* out)
    {
        Parser_->StartRecording(out);
    }

    void CancelRecording()
    {
        Parser_->CancelRecording();
    }

    [[noreturn]] void FailAsTryConsumeFragmentStartNotCalled();

private:
    bool IsOnFragmentStart_;
    TKsonItem Current_;
    TKsonPullParser* Parser_;

    template <EKsonItemType BeginItemType, EKsonItemType EndItemType, class TFunction>
    void ParseComposite(TStringBuf description, TFunction function);
};

////////////////////////////////////////////////////////////////////////////////

//! The text of the expected item kinds: one quoted kind, or "one of the tokens {...}".
TString CreateExpectedItemTypesString(const std::vector<EKsonItemType>& expected);

//! "Cannot parse %Qv: expected %v, actual %Qlv" with the parser's error attributes.
[[noreturn]] void ThrowUnexpectedKsonTokenException(
    TStringBuf description,
    const TKsonPullParser& parser,
    const TKsonItem& item,
    const std::vector<EKsonItemType>& expected);

//! "Cannot parse %Qv; expected %v, actual %Qlv" for the cursor's current item, with the
//! cursor's error attributes.
[[noreturn]] void ThrowUnexpectedKsonTokenException(
    TStringBuf description,
    const TKsonPullParserCursor& cursor,
    const std::vector<EKsonItemType>& expected);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson

#define PULL_PARSER_INL_H_
#include "pull_parser-inl.h"
#undef PULL_PARSER_INL_H_
