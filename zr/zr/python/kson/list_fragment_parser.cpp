/*
 * Cuts a stream into items by letting a push parser report where each top-level item starts.
 * NextItem feeds one read block at a time to the parser; during that Read the consumer calls back
 * into CheckItem, which takes the bytes up to the parser's position out of the reader and queues
 * them. An item is therefore cut when its successor starts, and the last one when the stream ends.
 * A block is refreshed only after the parser has gone through it.
 */
#include "list_fragment_parser.h"

#include <zr/zr/core/kson/parser.h>
#include <library/cpp/zr/misc/assert.h>

#include <deque>
#include <functional>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Depth_ starts at -1, and the first item event moves it to 0 without a cut, since nothing
// precedes that item. Later item events cut only at depth 0: in "1;[2;3]" the events for 2 and 3
// come at depth 1 and are ignored.
class TListFragmentConsumer
    : public NKson::IKsonConsumer
{
public:
    explicit TListFragmentConsumer(std::function<void()> checkItemCallback)
        : CheckItemCallback_(std::move(checkItemCallback))
    { }

    void OnStringScalar(TStringBuf /*value*/) override
    { }
    void OnInt64Scalar(int64_t /*value*/) override
    { }
    void OnUint64Scalar(uint64_t /*value*/) override
    { }
    void OnDoubleScalar(double /*value*/) override
    { }
    void OnBooleanScalar(bool /*value*/) override
    { }
    void OnEntity() override
    { }

    void OnBeginList() override
    {
        ++Depth_;
    }

    void OnListItem() override
    {
        if (Depth_ == -1) {
            Depth_ = 0;
        } else {
            CheckItem();
        }
    }

    void OnEndList() override
    {
        --Depth_;
    }

    void OnBeginMap() override
    {
        ++Depth_;
    }

    void OnKeyedItem(TStringBuf /*key*/) override
    { }

    void OnEndMap() override
    {
        --Depth_;
    }

    void OnBeginAttributes() override
    {
        ++Depth_;
    }

    void OnEndAttributes() override
    {
        --Depth_;
    }

    void OnRaw(TStringBuf /*kson*/, NKson::EKsonType /*type*/) override
    {
        ZR_ABORT();
    }

    void CheckItem()
    {
        if (Depth_ == 0) {
            CheckItemCallback_();
        }
    }

private:
    std::function<void()> CheckItemCallback_;
    int Depth_ = -1;
};

NKson::TKsonParserConfig MakeConfig(int nestingLevelLimit)
{
    NKson::TKsonParserConfig config;
    config.TrackLinePositions = false;
    config.KeepErrorContext = true;
    config.MaxNestingLevel = nestingLevelLimit;
    return config;
}

} // namespace

class TListFragmentParser::TImpl
{
public:
    // The callback captures this, so the object must stay at one address for as long as the parser
    // can call it.
    TImpl(IInputStream* stream, int nestingLevelLimit)
        : Reader_(stream, 1 << 20)
        , Consumer_([this] { CheckItem(); })
        , PushParser_(&Consumer_, NKson::EKsonType::ListFragment, MakeConfig(nestingLevelLimit))
    { }

    TSharedRef NextItem()
    {
        while (Items_.empty() && !Exhausted_) {
            size_t available = Reader_.End() - Reader_.Current();
            if (available == 0 && !Reader_.IsFinished()) {
                Reader_.RefreshBlock();
            } else if (available > 0) {
                BeforeFirstRead_ = false;
                const char* begin = Reader_.Current();
                Reader_.Advance(available);
                PushParser_.Read(begin, begin + available);
            } else {
                // No item event follows the last item, so its bytes are cut here, before Finish
                // gets to check that the input is complete.
                Exhausted_ = true;
                CheckItem();
                PushParser_.Finish();
            }
        }
        if (Items_.empty()) {
            return {};
        }
        auto item = std::move(Items_.front());
        Items_.pop_front();
        return item;
    }

private:
    TStreamReader Reader_;
    TListFragmentConsumer Consumer_;
    NKson::TKsonParser PushParser_;
    bool BeforeFirstRead_ = true;
    bool Exhausted_ = false;
    std::deque<TSharedRef> Items_;

    void CheckItem()
    {
        // With an empty stream nothing was ever parsed, and there is nothing to cut.
        if (BeforeFirstRead_) {
            return;
        }
        const char* position = PushParser_.GetCurrentPositionInBlock();
        if (!position) {
            position = Reader_.End();
        }
        auto item = Reader_.ExtractPrefix(position);
        // Callers read an empty reference as the end of the items, so an empty cut is never
        // queued.
        if (item.Size() > 0) {
            Items_.push_back(std::move(item));
        }
    }
};

// Leaves Impl_ null; assign a parser made from a stream before calling NextItem.
TListFragmentParser::TListFragmentParser() = default;

TListFragmentParser::TListFragmentParser(IInputStream* stream, int nestingLevelLimit)
    : Impl_(std::make_shared<TImpl>(stream, nestingLevelLimit))
{ }

TSharedRef TListFragmentParser::NextItem()
{
    return Impl_->NextItem();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
