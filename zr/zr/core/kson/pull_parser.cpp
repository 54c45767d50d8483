/*
 * Reads KSON from a zero-copy input and delivers it as items, consumer events or binary tokens.
 * Next() builds one item per call, while skipping and transferring run one shared traversal with
 * different visitors, starting at the item Next() returned last. The syntax checker takes each
 * token before the visitor sees it, so the consumer visitor reads nesting and key state from the
 * checker instead of tracking them itself. The cursor functions apply a whole-value operation to
 * the current item and then read the following one, which leaves the cursor just past the value.
 */
#include "pull_parser.h"
#include "token_writer.h"

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/small_containers/compact_vector.h>

#include <util/string/escape.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

void TZeroCopyInputStreamReader::RefreshBlock()
{
    // The pending recorded bytes go out before the input may release the old block.
    if (RecordStart_) {
        RecordOutput_->Write(RecordStart_, Current_ - RecordStart_);
    }
    // The consumed part of the old block is added before Begin_ moves, so GetTotalReadSize() does
    // not jump at a block change: after two full blocks of 4 bytes and 3 bytes of a third it is 8
    // + 3 = 11.
    ReadBlocksSize_ += static_cast<uint64_t>(Current_ - Begin_);
    const char* data = nullptr;
    size_t size = Input_->Next(&data);
    Begin_ = data;
    Current_ = data;
    End_ = data + size;
    // A recording continues at the start of the new block. This also covers one started before the
    // first block was read, when Current_ was still null.
    if (RecordOutput_) {
        RecordStart_ = Begin_;
    }
    // An empty block is taken as the end of the input.
    if (size == 0) {
        Finished_ = true;
    }
}

void TZeroCopyInputStreamReader::StartRecording(IOutputStream* out)
{
    // One recording at a time: the previous one must be finished or cancelled first.
    ZR_VERIFY(!RecordOutput_);
    RecordOutput_ = out;
    RecordStart_ = Current_;
}

// Drops the pending bytes of the current block. Bytes that RefreshBlock() wrote at earlier block
// changes stay in the output, so after a cancel the output may hold the front part of the
// recording.
void TZeroCopyInputStreamReader::CancelRecording()
{
    ZR_VERIFY(RecordOutput_);
    RecordOutput_ = nullptr;
    RecordStart_ = nullptr;
}

void TZeroCopyInputStreamReader::FinishRecording()
{
    ZR_VERIFY(RecordOutput_);
    // The start is null when no block has been read yet, and then there is nothing to write.
    if (RecordStart_) {
        RecordOutput_->Write(RecordStart_, Current_ - RecordStart_);
    }
    RecordOutput_ = nullptr;
    RecordStart_ = nullptr;
}

void TKsonItemCreatingVisitor::ThrowStringTooLong(size_t length)
{
    THROW_ERROR_EXCEPTION("String of %v bytes is too long for a KSON item; at most %v bytes are supported",
        length,
        std::numeric_limits<uint32_t>::max());
}

void ThrowUnexpectedByte(char ch)
{
    THROW_ERROR_EXCEPTION("Unexpected %Qv while parsing node", ch);
}

////////////////////////////////////////////////////////////////////////////////

//! Copies every token to a checked token writer in binary form.
class TKsonTokenWritingVisitor
{
public:
    explicit TKsonTokenWritingVisitor(TCheckedKsonTokenWriter* writer)
        : Writer_(writer)
    { }

    K_FORCE_INLINE void OnBeginAttributes()
    {
        Writer_->WriteBeginAttributes();
    }

    K_FORCE_INLINE void OnEndAttributes()
    {
        Writer_->WriteEndAttributes();
    }

    K_FORCE_INLINE void OnBeginMap()
    {
        Writer_->WriteBeginMap();
    }

    K_FORCE_INLINE void OnEndMap()
    {
        Writer_->WriteEndMap();
    }

    K_FORCE_INLINE void OnBeginList()
    {
        Writer_->WriteBeginList();
    }

    K_FORCE_INLINE void OnEndList()
    {
        Writer_->WriteEndList();
    }

    // Keys and string values both arrive here and leave in binary form, even where the input had
    // them as plain text.
    K_FORCE_INLINE void OnString(TStringBuf value)
    {
        Writer_->WriteBinaryString(value);
    }

    K_FORCE_INLINE void OnInt64(int64_t value)
    {
        Writer_->WriteBinaryInt64(value);
    }

    K_FORCE_INLINE void OnUint64(uint64_t value)
    {
        Writer_->WriteBinaryUint64(value);
    }

    K_FORCE_INLINE void OnDouble(double value)
    {
        Writer_->WriteBinaryDouble(value);
    }

    K_FORCE_INLINE void OnBoolean(bool value)
    {
        Writer_->WriteBinaryBoolean(value);
    }

    K_FORCE_INLINE void OnEntity()
    {
        Writer_->WriteEntity();
    }

    K_FORCE_INLINE void OnEndOfStream()
    { }

    K_FORCE_INLINE void OnEquality()
    {
        Writer_->WriteKeyValueSeparator();
    }

    // Separators are copied one for one, so the trailing one in `[1;]` is kept.
    K_FORCE_INLINE void OnSeparator()
    {
        Writer_->WriteItemSeparator();
    }

private:
    TCheckedKsonTokenWriter* const Writer_;
};

////////////////////////////////////////////////////////////////////////////////

//! Turns the tokens of a value into consumer events, adding OnListItem before every
//! list item and OnKeyedItem in place of every key.
class TKsonConsumerVisitor
{
public:
    TKsonConsumerVisitor(const TKsonSyntaxChecker& syntaxChecker, IKsonConsumer* consumer)
        : SyntaxChecker_(syntaxChecker)
        , Consumer_(consumer)
    { }

    K_FORCE_INLINE void OnBeginAttributes()
    {
        // The checker is already inside the attribute map, so the surrounding level is one lower.
        // Announcing the list item here clears that flag, and the value after the attributes is
        // not announced a second time.
        MaybeEmitOnListItem(-1);
        Consumer_->OnBeginAttributes();
    }

    K_FORCE_INLINE void OnEndAttributes()
    {
        Consumer_->OnEndAttributes();
    }

    K_FORCE_INLINE void OnBeginMap()
    {
        MaybeEmitOnListItem(-1);
        Consumer_->OnBeginMap();
    }

    K_FORCE_INLINE void OnEndMap()
    {
        Consumer_->OnEndMap();
    }

    K_FORCE_INLINE void OnBeginList()
    {
        // The list is first announced as an item of its parent, then its own level is marked as
        // waiting for a first item. For an outermost `[` the level is 1: flag 0 is tested and flag
        // 1 is set.
        MaybeEmitOnListItem(-1);
        SetWaitingForListItem(true, 0);
        Consumer_->OnBeginList();
    }

    K_FORCE_INLINE void OnEndList()
    {
        // The checker has already left the list, hence +1. The flag is still set after an empty
        // list or a trailing separator; left so, in `[[];{a=1}]` the 1, also at level 2, would
        // wrongly get an OnListItem.
        SetWaitingForListItem(false, +1);
        Consumer_->OnEndList();
    }

    K_FORCE_INLINE void OnString(TStringBuf value)
    {
        // The checker has already taken this string, so "after key" means that the string itself
        // was the key.
        if (SyntaxChecker_.IsAfterKey()) {
            Consumer_->OnKeyedItem(value);
        } else {
            MaybeEmitOnListItem(0);
            Consumer_->OnStringScalar(value);
        }
    }

    K_FORCE_INLINE void OnInt64(int64_t value)
    {
        MaybeEmitOnListItem(0);
        Consumer_->OnInt64Scalar(value);
    }

    K_FORCE_INLINE void OnUint64(uint64_t value)
    {
        MaybeEmitOnListItem(0);
        Consumer_->OnUint64Scalar(value);
    }

    K_FORCE_INLINE void OnDouble(double value)
    {
        MaybeEmitOnListItem(0);
        Consumer_->OnDoubleScalar(value);
    }

    K_FORCE_INLINE void OnBoolean(bool value)
    {
        MaybeEmitOnListItem(0);
        Consumer_->OnBooleanScalar(value);
    }

    K_FORCE_INLINE void OnEntity()
    {
        MaybeEmitOnListItem(0);
        Consumer_->OnEntity();
    }

    K_FORCE_INLINE void OnEndOfStream()
    { }

    K_FORCE_INLINE void OnEquality()
    { }

    K_FORCE_INLINE void OnSeparator()
    {
        // Separators inside maps and attributes must not raise the flag, since a key follows them
        // and not a list item.
        if (SyntaxChecker_.IsAfterListSeparator()) {
            SetWaitingForListItem(true, 0);
        }
    }

private:
    const TKsonSyntaxChecker& SyntaxChecker_;
    IKsonConsumer* const Consumer_;
    // Indexed by nesting level: true while the next value at that level still has to be announced
    // with OnListItem.
    TCompactVector<bool, 16> WaitingForListItem_;

    // Runs at every event: the flags are reached through one look at where they live.
    K_FORCE_INLINE bool SetWaitingForListItem(bool value, int delta)
    {
        // The sum is signed so that -1 works. It cannot fall below zero, because -1 is passed just
        // for begin events, where the level is at least 1.
        size_t index = static_cast<size_t>(static_cast<int64_t>(SyntaxChecker_.GetNestingLevel()) + delta);
        bool* flags = WaitingForListItem_.begin();
        if (index >= static_cast<size_t>(WaitingForListItem_.end() - flags)) [[unlikely]] {
            flags = GrowWaitingForListItem(index);
        }
        bool previous = flags[index];
        flags[index] = value;
        return previous;
    }

    K_NO_INLINE bool* GrowWaitingForListItem(size_t index)
    {
        // Doubling keeps growth rare: with 16 flags, index 16 gives max(17, 32) = 32. The caller
        // must go on with the returned pointer, as resizing may move the flags.
        WaitingForListItem_.resize(std::max(index + 1, 2 * WaitingForListItem_.size()));
        return WaitingForListItem_.begin();
    }

    // Testing and clearing in one step gives each list item a single OnListItem.
    K_FORCE_INLINE void MaybeEmitOnListItem(int delta)
    {
        if (SetWaitingForListItem(false, delta)) {
            Consumer_->OnListItem();
        }
    }
};

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

TKsonPullParser::TKsonPullParser(IZeroCopyInput* input, EKsonType type, int nestingLevelLimit)
    : Lexer_(
          NDetail::TReaderWithContext<NDetail::TZeroCopyInputStreamReader, 64>(NDetail::TZeroCopyInputStreamReader(input)),
          std::numeric_limits<int64_t>::max())
    , SyntaxChecker_(type, nestingLevelLimit)
    , Type_(type)
{ }

TKsonItem TKsonPullParser::Next()
{
    try {
        // Marks where the error context starts, so a failure in this call is shown with the text
        // around this token.
        Lexer_.CheckpointContext();
        NDetail::TKsonItemCreatingVisitor visitor;
        return VisitNextToken(&visitor);
    } catch (const std::exception& ex) {
        ThrowWrappedError(ex);
    }
}

void TKsonPullParser::ThrowWrappedError(const std::exception& ex) const
{
    // The original error becomes an inner error, and the position attributes go on the outer one.
    throw TErrorException() <<= (TError("Error occurred while parsing KSON") << GetErrorAttributes() << TError(ex));
}

// A scalar or a key counts as a whole value here, while a BeginAttributes item takes in both the
// attributes and the value behind them.
void TKsonPullParser::SkipComplexValue(const TKsonItem& item)
{
    NDetail::TNullVisitor visitor;
    TraverseComplexValueOrAttributes(&visitor, item, /*stopAfterAttributes*/ false);
}

void TKsonPullParser::SkipAttributes(const TKsonItem& item)
{
    if (item.GetType() != EKsonItemType::BeginAttributes) {
        ThrowUnexpectedKsonTokenException("attributes", *this, item, {EKsonItemType::BeginAttributes});
    }
    NDetail::TNullVisitor visitor;
    TraverseComplexValueOrAttributes(&visitor, item, /*stopAfterAttributes*/ true);
}

void TKsonPullParser::TransferComplexValue(IKsonConsumer* consumer, const TKsonItem& item)
{
    // The visitor keeps a reference to the live checker, whose state must still be the one right
    // after `item`; hence `item` has to be the last one read. A new visitor has no flags set, so
    // the transferred value itself gets no OnListItem even inside a list.
    NDetail::TKsonConsumerVisitor visitor(SyntaxChecker_, consumer);
    TraverseComplexValueOrAttributes(&visitor, item, /*stopAfterAttributes*/ false);
}

void TKsonPullParser::TransferComplexValue(TCheckedKsonTokenWriter* writer, const TKsonItem& item)
{
    NDetail::TKsonTokenWritingVisitor visitor(writer);
    TraverseComplexValueOrAttributes(&visitor, item, /*stopAfterAttributes*/ false);
}

std::vector<TErrorAttribute> TKsonPullParser::GetErrorAttributes() const
{
    auto attributes = Lexer_.GetErrorAttributes();
    auto [context, position] = Lexer_.GetContextFromCheckpoint();
    // The clamp keeps the subtraction below from wrapping around.
    position = std::min(position, context.size());
    // The raw bytes are split first and each part escaped on its own, since a raw position does
    // not fit the escaped text, where one byte may take several characters.
    auto escapedBefore = EscapeC(context.data(), position);
    auto escapedAfter = EscapeC(context.data() + position, context.size() - position);
    attributes.emplace_back("context", EscapeC(context.data(), context.size()));
    attributes.emplace_back("context_pos", static_cast<uint64_t>(position));
    attributes.emplace_back("marked_context", escapedBefore + "  ERROR>>>  " + escapedAfter);
    return attributes;
}

////////////////////////////////////////////////////////////////////////////////

void TKsonPullParserCursor::SkipComplexValue()
{
    // This asks the parser directly and so passes by the fragment-start check of the cursor's
    // Next(). If the skip throws, Current_ keeps the old item.
    Parser_->SkipComplexValue(Current_);
    Current_ = Parser_->Next();
}

void TKsonPullParserCursor::TransferComplexValue(IKsonConsumer* consumer)
{
    Parser_->TransferComplexValue(consumer, Current_);
    Current_ = Parser_->Next();
}

void TKsonPullParserCursor::TransferComplexValue(TCheckedKsonTokenWriter* writer)
{
    Parser_->TransferComplexValue(writer, Current_);
    Current_ = Parser_->Next();
}

void TKsonPullParserCursor::SkipAttributes()
{
    Parser_->SkipAttributes(Current_);
    Current_ = Parser_->Next();
}

void TKsonPullParserCursor::SkipComplexValueAndFinishRecording()
{
    Parser_->SkipComplexValue(Current_);
    // The recording must end before the next item is read, or the separator and the next token
    // would be recorded too.
    Parser_->FinishRecording();
    Current_ = Parser_->Next();
}

void TKsonPullParserCursor::FailAsTryConsumeFragmentStartNotCalled()
{
    // Ends the process instead of throwing, so callers cannot catch it.
    K_FAIL("TryConsumeFragmentStart not called for list or map fragment");
}

////////////////////////////////////////////////////////////////////////////////

TString CreateExpectedItemTypesString(const std::vector<EKsonItemType>& expected)
{
    // An empty list of expected kinds is a caller's mistake and is fatal.
    ZR_VERIFY(!expected.empty());
    if (expected.size() == 1) {
        return Format("%Qlv", expected[0]);
    }
    TStringBuilder builder;
    builder.AppendString("one of the tokens {");
    for (auto type : expected) {
        builder.AppendFormat("%Qlv, ", type);
    }
    builder.AppendChar('}');
    return builder.Flush();
}

void ThrowUnexpectedKsonTokenException(
    TStringBuf description,
    const TKsonPullParser& parser,
    const TKsonItem& item,
    const std::vector<EKsonItemType>& expected)
{
    auto expectedString = CreateExpectedItemTypesString(expected);
    throw TErrorException() <<= (TError("Cannot parse %Qv: expected %v, actual %Qlv",
                                     description,
                                     expectedString,
                                     item.GetType())
        << parser.GetErrorAttributes());
}

void ThrowUnexpectedKsonTokenException(
    TStringBuf description,
    const TKsonPullParserCursor& cursor,
    const std::vector<EKsonItemType>& expected)
{
    auto expectedString = CreateExpectedItemTypesString(expected);
    // This overload puts ";" after the description where the parser overload puts ":", and the
    // cursor tests compare both texts literally.
    throw TErrorException() <<= (TError("Cannot parse %Qv; expected %v, actual %Qlv",
                                     description,
                                     expectedString,
                                     cursor.GetCurrent().GetType())
        << cursor.GetErrorAttributes());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
