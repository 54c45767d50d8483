/*
 * Splits the output into an ordered list of futures: bytes of ordinary events collect in
 * SegmentBuffer_ through SyncWriter_, and a future value first closes that buffer as a ready
 * segment, then adds its own. Finish closes the last buffer and concatenates the list.
 */
#include "async_writer.h"

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TAsyncKsonWriter::TAsyncKsonWriter(EKsonType type)
    : Type_(type)
    , SyncWriter_(&SegmentBuffer_, type, /*enableRaw*/ true)
{ }

void TAsyncKsonWriter::OnStringScalar(TStringBuf value)
{
    SyncWriter_.OnStringScalar(value);
}

void TAsyncKsonWriter::OnInt64Scalar(int64_t value)
{
    SyncWriter_.OnInt64Scalar(value);
}

void TAsyncKsonWriter::OnUint64Scalar(uint64_t value)
{
    SyncWriter_.OnUint64Scalar(value);
}

void TAsyncKsonWriter::OnDoubleScalar(double value)
{
    SyncWriter_.OnDoubleScalar(value);
}

void TAsyncKsonWriter::OnBooleanScalar(bool value)
{
    SyncWriter_.OnBooleanScalar(value);
}

void TAsyncKsonWriter::OnEntity()
{
    SyncWriter_.OnEntity();
}

void TAsyncKsonWriter::OnBeginList()
{
    SyncWriter_.OnBeginList();
}

void TAsyncKsonWriter::OnListItem()
{
    SyncWriter_.OnListItem();
}

void TAsyncKsonWriter::OnEndList()
{
    SyncWriter_.OnEndList();
}

void TAsyncKsonWriter::OnBeginMap()
{
    SyncWriter_.OnBeginMap();
}

void TAsyncKsonWriter::OnKeyedItem(TStringBuf key)
{
    SyncWriter_.OnKeyedItem(key);
}

void TAsyncKsonWriter::OnEndMap()
{
    SyncWriter_.OnEndMap();
}

void TAsyncKsonWriter::OnBeginAttributes()
{
    SyncWriter_.OnBeginAttributes();
}

void TAsyncKsonWriter::OnEndAttributes()
{
    SyncWriter_.OnEndAttributes();
}

void TAsyncKsonWriter::OnRaw(TStringBuf kson, EKsonType type)
{
    SyncWriter_.OnRaw(kson, type);
}

void TAsyncKsonWriter::OnRaw(TFuture<TKsonString> asyncStr)
{
    // Must come first: bytes written before this value have to precede it in AsyncSegments_.
    FlushCurrentSegment();
    // Taken now, since the depth belongs to this position and the writer may be gone when the
    // value arrives. A node inside a list gives "[<a=b>1;]", but alone at the top of a Node it
    // gets no ';'. Fragments bring their own separators.
    bool needSeparator = SyncWriter_.GetDepth() > 0 || Type_ != EKsonType::Node;
    AsyncSegments_.push_back(asyncStr.Apply([needSeparator](const TKsonString& str) {
        return TSegment(str, str.GetType() == EKsonType::Node && needSeparator);
    }));
}

TFuture<TKsonString> TAsyncKsonWriter::Finish()
{
    FlushCurrentSegment();
    // A copy, so the writer keeps its segments and a later Finish returns them again with the
    // newer ones.
    auto segments = AsyncSegments_;
    return AllSucceeded(std::move(segments), TFutureCombinerOptions{true, true})
        .Apply([type = Type_](const std::vector<TSegment>& segments) {
            size_t length = 0;
            for (const auto& [str, separator] : segments) {
                length += str.AsStringBuf().size();
                if (separator) {
                    ++length;
                }
            }
            TString result;
            result.reserve(length);
            for (const auto& [str, separator] : segments) {
                auto bytes = str.AsStringBuf();
                result.append(bytes.data(), bytes.size());
                if (separator) {
                    result.append(';');
                }
            }
            return TKsonString(result, type);
        });
}

void TAsyncKsonWriter::FlushCurrentSegment()
{
    SyncWriter_.Flush();
    // Avoids empty segments, for example between two adjacent future values.
    if (SegmentBuffer_.Str().empty()) {
        return;
    }
    // The Node tag is nominal, as the bytes may be just "["; Finish reads only bytes and flag.
    AsyncSegments_.push_back(MakeFuture(TSegment(
        TKsonString(SegmentBuffer_.Str(), EKsonType::Node),
        false)));
    SegmentBuffer_.clear();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
