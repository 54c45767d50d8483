#pragma once

// The size model of a data-batch request: the shadow tree of the Request's data_batch
// branch (seq_no, timestamp, payload, meta items with key, values and skip runs), fed
// message by message before the real request is touched.

#include <pallworth/meldrin/common/util/proto_weighing.h>

#include <cstdint>

namespace NMeldrin::NPrivate {
struct TMessageMetaItem : public NPW::TLengthDelimited
{
    explicit TMessageMetaItem(const TMaybe<NPW::TFieldLink>& link);

    NPW::TStringField Key;
    NPW::TRepeatedPtrField<NPW::TStringField> Value;
    NPW::TRepeatedField<uint32_t> SkipStart;
    NPW::TRepeatedField<uint32_t> SkipLength;
};

struct TDataBatch : public NPW::TLengthDelimited
{
    explicit TDataBatch(NPW::TLengthDelimited* parent);

    NPW::TRepeatedField<uint64_t> SeqNo;
    NPW::TRepeatedField<uint64_t> Timestamp;
    NPW::TRepeatedPtrField<NPW::TStringField> Payload; // field 100: 2-byte keys
    NPW::TRepeatedPtrField<TMessageMetaItem> Meta; // field 101: 2-byte keys
};

// The root: its ByteSizeLong is the serialized size of the whole request.
struct TRequest : public NPW::TLengthDelimited
{
    TRequest();

    TDataBatch DataBatch;
};
}
