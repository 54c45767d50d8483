/*
 * Packs messages into one protobuf batch within a payload limit and an optional serialized-size
 * limit. TryAddMessage first adds the message to Counters, a size model of the request, and copies
 * it into the caller's request only if the limits hold. Both passes consult MetaItems, which maps
 * each metadata key to its item and to the next message index that item expects. A rejection
 * leaves the model out of step with the request, so ResetCounters must run before another attempt.
 */
#include "client_impl.h"

#include <util/system/kassert.h>

namespace NMeldrin::NPrivate {
TClientSession::TRequestBuilder::TRequestBuilder(NMeldrinProto::Request& target, size_t requestPayloadLimitBytes,
    TMaybe<size_t> serializedRequestLimitBytes)
    : Target(target)
    , RequestPayloadLimitBytes(requestPayloadLimitBytes)
    , SerializedRequestLimitBytes(serializedRequestLimitBytes)
{
    Counters.ConstructInPlace();
}

void TClientSession::TRequestBuilder::ResetCounters()
{
    RequestPayloadSize = 0;
    SerializedRequestSize = 0;
    // The model is discarded whole, since a rejected message is not taken back out of it.
    Counters.Clear();
    Counters.ConstructInPlace();
    CountersInvalid = false;
}

TClientSession::TRequestBuilder::TAddResult TClientSession::TRequestBuilder::TryAddMessage(
    const TPendingMessage& message, uint64_t seqNo)
{
    K_VERIFY(!CountersInvalid);
    const uint64_t timestamp = message.Message.Timestamp.GetOrElse(TInstant::Zero()).MicroSeconds();
    const size_t index = static_cast<size_t>(Target.data_batch().seq_no_size());

    // The model first.
    TDataBatch& batch = Counters->DataBatch;
    batch.SeqNo.Add(seqNo);
    batch.Timestamp.Add(timestamp);
    batch.Payload.Add().SetValue(message.Message.Payload);
    if (message.Message.Meta.Defined()) {
        for (const auto& [key, value] : *message.Message.Meta) {
            auto known = MetaItems.find(key);
            TMessageMetaItem* item = nullptr;
            if (known != MetaItems.end()) {
                item = &batch.Meta.Get(known->second.ItemIndex);
            } else {
                item = &batch.Meta.Add();
                item->Key.SetValue(key);
            }
            item->Value.Add().SetValue(value);
            const bool isKnown = known != MetaItems.end();
            const size_t next = isKnown ? known->second.NextMessageIndex : 0;
            // Values carry no message numbers, so gaps are recorded as skips. A key seen in
            // messages 0 and 3 gets start 1, length 2; one first seen in message 2 gets start 0,
            // length 2.
            if ((isKnown && next != index) || (!isKnown && index != 0)) {
                item->SkipStart.Add(static_cast<uint32_t>(next));
                item->SkipLength.Add(static_cast<uint32_t>(index - next));
            }
        }
    }
    const size_t newSerialized = static_cast<size_t>(Counters->ByteSizeLong());
    const size_t newPayload = RequestPayloadSize + message.Size;
    // Limits are inclusive: with a payload limit of 100 and 60 used, a message of 40 fits and one
    // of 50 is rejected. The request and MetaItems are still untouched here.
    if ((SerializedRequestLimitBytes.Defined() && newSerialized > *SerializedRequestLimitBytes) ||
        newPayload > RequestPayloadLimitBytes) {
        CountersInvalid = true;
        return {true, newPayload, newSerialized};
    }

    // Then the request, in the same order.
    auto* target = Target.mutable_data_batch();
    target->add_seq_no(seqNo);
    target->add_timestamp(timestamp);
    target->add_payload(message.Message.Payload.data(), message.Message.Payload.size());
    if (message.Message.Meta.Defined()) {
        for (const auto& [key, value] : *message.Message.Meta) {
            auto it = MetaItems.find(key);
            if (it == MetaItems.end()) {
                target->add_meta()->set_key(key.data(), key.size());
                auto insertResult = MetaItems.insert({key, TMetaItemBuilder{static_cast<size_t>(target->meta_size() - 1), 0}});
                K_VERIFY(insertResult.second);
                it = insertResult.first;
            }
            auto* item = target->mutable_meta(static_cast<int>(it->second.ItemIndex));
            item->add_value(value.data(), value.size());
            const size_t m = static_cast<size_t>(target->seq_no_size() - 1);
            if (m != it->second.NextMessageIndex) {
                item->add_skip_start(static_cast<uint32_t>(it->second.NextMessageIndex));
                item->add_skip_length(static_cast<uint32_t>(m - it->second.NextMessageIndex));
            }
            // Expects the key in the following message, so a key present in consecutive messages
            // adds no skip.
            it->second.NextMessageIndex = m + 1;
        }
    }
    SerializedRequestSize = newSerialized;
    RequestPayloadSize = newPayload;
    return {false, newPayload, newSerialized};
}
}
