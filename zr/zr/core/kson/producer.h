#pragma once

// TKsonProducer: a callback that writes one KSON text of a given shape into the consumer
// it is given, each time it runs. A value type; running it is as thread-safe as the
// callback.

#include <library/cpp/zr/kson/consumer.h>

#include <zr/zr/core/actions/callback.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TKsonProducer
{
public:
    using TProducerCallback = TCallback<void(IKsonConsumer*)>;

    //! The callback must not be null.
    TKsonProducer(TProducerCallback callback, EKsonType type = EKsonType::Node);

    EKsonType GetType() const;

    //! Runs the callback with the consumer.
    void Run(IKsonConsumer* consumer) const;

private:
    EKsonType Type_;
    TProducerCallback Callback_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
