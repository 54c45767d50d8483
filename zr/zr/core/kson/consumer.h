#pragma once

// TKsonConsumerBase: the base of consumers that take already encoded KSON by parsing it
// back into events. Its OnRaw parses the bytes as the given shape (default parser options:
// nesting limit 256) and delivers the events to the most derived consumer; derived classes
// implement the other fourteen operations. One thread at a time, like every consumer.

#include <library/cpp/zr/kson/consumer.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TKsonConsumerBase
    : public virtual IKsonConsumer
{
public:
    using IKsonConsumer::OnRaw;

    //! Parses the bytes and replays them as events into this consumer; a parse error
    //! passes to the caller with the events before it already delivered.
    void OnRaw(TStringBuf kson, EKsonType type) override;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
