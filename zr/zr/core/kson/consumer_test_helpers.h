/*
 * Each event method turns its call into a line and hands it to Add, so Events holds the calls in
 * order of arrival. The base class chosen as the template argument decides what OnRaw does: it
 * either records the piece or has it parsed, in which case the resulting events come back through
 * the virtual methods of this same object.
 */
#pragma once

// Test helper: TRecordingKsonConsumer keeps every event it receives as one text line
// ("Int64 5", "Key a", "Raw 0 [1]"), and the futures given to OnRaw, for comparing
// event sequences in tests. Over TKsonConsumerBase (TParsingKsonRecorder) raw pieces are
// parsed into events instead. One thread at a time.

#include "async_consumer.h"
#include "consumer.h"

#include <util/generic/string.h>
#include <util/string/cast.h>

#include <type_traits>
#include <vector>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

template <class TBase>
class TRecordingKsonConsumerBase
    : public TBase
{
public:
    using IKsonConsumer::OnRaw;

    // Public, so that tests can compare it directly; it is never cleared here, and a second
    // sequence on one recorder adds to the first.
    std::vector<TString> Events;
    std::vector<TFuture<TKsonString>> Futures;

    void OnStringScalar(TStringBuf value) override
    {
        // The view is copied into the line, so the recorded event does not depend on the caller's
        // buffer.
        Add("String " + TString(value));
    }

    void OnInt64Scalar(int64_t value) override
    {
        Add("Int64 " + ::ToString(value));
    }

    void OnUint64Scalar(uint64_t value) override
    {
        Add("Uint64 " + ::ToString(value));
    }

    void OnDoubleScalar(double value) override
    {
        Add("Double " + ::ToString(value));
    }

    void OnBooleanScalar(bool value) override
    {
        Add(value ? "Boolean true" : "Boolean false");
    }

    void OnEntity() override
    {
        Add("Entity");
    }

    void OnBeginList() override
    {
        Add("BeginList");
    }

    void OnListItem() override
    {
        Add("ListItem");
    }

    void OnEndList() override
    {
        Add("EndList");
    }

    void OnBeginMap() override
    {
        Add("BeginMap");
    }

    void OnKeyedItem(TStringBuf key) override
    {
        Add("Key " + TString(key));
    }

    void OnEndMap() override
    {
        Add("EndMap");
    }

    void OnBeginAttributes() override
    {
        Add("BeginAttributes");
    }

    void OnEndAttributes() override
    {
        Add("EndAttributes");
    }

    void OnRaw(TStringBuf kson, EKsonType type) override
    {
        // The choice is made at compile time, since the qualified call compiles only when
        // TKsonConsumerBase is a base. That call is not virtual, so it does not come back to this
        // override.
        if constexpr (std::is_base_of_v<TKsonConsumerBase, TBase>) {
            TKsonConsumerBase::OnRaw(kson, type);
        } else {
            Add("Raw " + ::ToString(static_cast<int>(type)) + " " + TString(kson));
        }
    }

protected:
    void Add(TString event)
    {
        Events.push_back(std::move(event));
    }
};

class TRecordingKsonConsumer
    : public TRecordingKsonConsumerBase<IAsyncKsonConsumer>
{
public:
    using TRecordingKsonConsumerBase<IAsyncKsonConsumer>::OnRaw;

    void OnRaw(TFuture<TKsonString> asyncStr) override
    {
        // The line marks where the future came in the sequence, and the future itself is kept
        // without waiting for it. The first "RawFuture" line belongs to Futures[0], the second to
        // Futures[1].
        Add("RawFuture");
        Futures.push_back(std::move(asyncStr));
    }
};

using TParsingKsonRecorder = TRecordingKsonConsumerBase<TKsonConsumerBase>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
