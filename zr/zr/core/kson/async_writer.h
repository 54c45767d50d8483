#pragma once

// TAsyncKsonWriter: writes an event stream that mixes ordinary events with raw values
// that arrive later (futures) and yields one future of the whole output as binary KSON.
// Ordinary events go at once into a buffer; each future value becomes a segment of its
// own; Finish joins all segments in event order once they have all arrived. The future
// of Finish holds nothing of the writer, which may be destroyed right after. Events,
// OnRaw and Finish come from one thread at a time; futures may complete on any thread.

#include "async_consumer.h"
#include "writer.h"

#include <util/stream/str.h>

#include <utility>
#include <vector>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TAsyncKsonWriter
    : public IAsyncKsonConsumer
{
public:
    explicit TAsyncKsonWriter(EKsonType type = EKsonType::Node);

    TAsyncKsonWriter(const TAsyncKsonWriter&) = delete;
    TAsyncKsonWriter& operator=(const TAsyncKsonWriter&) = delete;

    using IAsyncKsonConsumer::OnRaw;

    void OnStringScalar(TStringBuf value) override;
    void OnInt64Scalar(int64_t value) override;
    void OnUint64Scalar(uint64_t value) override;
    void OnDoubleScalar(double value) override;
    void OnBooleanScalar(bool value) override;
    void OnEntity() override;
    void OnBeginList() override;
    void OnListItem() override;
    void OnEndList() override;
    void OnBeginMap() override;
    void OnKeyedItem(TStringBuf key) override;
    void OnEndMap() override;
    void OnBeginAttributes() override;
    void OnEndAttributes() override;
    void OnRaw(TStringBuf kson, EKsonType type) override;
    void OnRaw(TFuture<TKsonString> asyncStr) override;

    //! The future of everything written so far; may be called again after more events.
    TFuture<TKsonString> Finish();

private:
    //! The bytes of a segment and whether ';' follows them.
    using TSegment = std::pair<TKsonString, bool>;

    const EKsonType Type_;
    TStringStream SegmentBuffer_;
    TBufferedBinaryKsonWriter SyncWriter_;
    std::vector<TFuture<TSegment>> AsyncSegments_;

    void FlushCurrentSegment();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
