/*
 * Hands each consumer to the stored callback and reports the shape declared for its output;
 * nothing here checks that what the callback writes matches that shape.
 */
#include "producer.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TKsonProducer::TKsonProducer(TProducerCallback callback, EKsonType type)
    : Type_(type)
    , Callback_(std::move(callback))
{
    ZR_ASSERT(Callback_);
}

EKsonType TKsonProducer::GetType() const
{
    return Type_;
}

void TKsonProducer::Run(IKsonConsumer* consumer) const
{
    Callback_.Run(consumer);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
