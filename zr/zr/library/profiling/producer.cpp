/*
 * Records sensor values under a stack of tags and serves them as shared buffers. A producer either
 * fills a new buffer on each request or, in the buffered variant, returns the last one published,
 * with a lock guarding the switch and the pointer.
 */
#include "producer.h"

#include <util/system/guard.h>

namespace NZR::NProfiling {

TWithTagGuard::TWithTagGuard(ISensorWriter* writer)
    : Writer_(writer)
{
    ZR_VERIFY(Writer_);
}

TWithTagGuard::TWithTagGuard(ISensorWriter* writer, const TString& key, const TString& value)
    : TWithTagGuard(writer)
{
    AddTag(key, value);
}

TWithTagGuard::~TWithTagGuard()
{
    for (int index = 0; index < AddedTagCount_; ++index) {
        Writer_->PopTag();
    }
}

void TWithTagGuard::AddTag(const TString& key, const TString& value)
{
    AddTag(TTag(key, value));
}

void TWithTagGuard::AddTag(const TTag& tag)
{
    Writer_->PushTag(tag);
    // Counted after the push, so a push that throws is not popped later.
    ++AddedTagCount_;
}

void TSensorBuffer::PushTag(const TTag& tag)
{
    Tags_.push_back(tag);
}

void TSensorBuffer::PopTag()
{
    Tags_.pop_back();
}

void TSensorBuffer::AddGauge(const TString& name, double value)
{
    // The tag list is copied, so later pushes and pops leave recorded values unchanged.
    Gauges_.emplace_back(name, Tags_, value);
}

void TSensorBuffer::AddCounter(const TString& name, int64_t value)
{
    Counters_.emplace_back(name, Tags_, value);
}

TSensorBufferPtr ISensorProducer::GetBuffer()
{
    auto buffer = New<TSensorBuffer>();
    CollectSensors(buffer.Get());
    return buffer;
}

void TBufferedProducer::CollectSensors(ISensorWriter* /*writer*/)
{
    ZR_ABORT();
}

TSensorBufferPtr TBufferedProducer::GetBuffer()
{
    auto guard = Guard(Lock_);
    if (!Enabled_) {
        return nullptr;
    }
    if (Buffer_) {
        return Buffer_;
    }
    return New<TSensorBuffer>();
}

void TBufferedProducer::SetEnabled(bool enabled)
{
    auto guard = Guard(Lock_);
    Enabled_ = enabled;
}

void TBufferedProducer::Update(TSensorBuffer buffer)
{
    // Allocated before locking to keep the spin lock's hold short; callers holding the earlier
    // buffer keep it alive through their own references.
    auto ptr = New<TSensorBuffer>(std::move(buffer));
    auto guard = Guard(Lock_);
    Buffer_ = std::move(ptr);
}

} // namespace NZR::NProfiling
