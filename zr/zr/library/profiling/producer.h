#pragma once

// Pushing batches of sensor values. A producer (ISensorProducer) writes its values into an
// ISensorWriter; TSensorBuffer is a writer that records them with the tags in force at
// each call. TBufferedProducer hands out the last buffer its owner gave it. Buffers are
// shared read-only once published; TBufferedProducer is thread-safe.

#include "impl.h"
#include "tag.h"

#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/string.h>

#include <cstdint>
#include <tuple>
#include <vector>

namespace NZR::NProfiling {

struct ISensorWriter
{
    virtual ~ISensorWriter() = default;

    virtual void PushTag(const TTag& tag) = 0;
    virtual void PopTag() = 0;

    virtual void AddGauge(const TString& name, double value) = 0;
    virtual void AddCounter(const TString& name, int64_t value) = 0;
};

// Pushes tags on a writer and pops exactly as many when it ends.
class TWithTagGuard
{
public:
    explicit TWithTagGuard(ISensorWriter* writer);
    TWithTagGuard(ISensorWriter* writer, const TString& key, const TString& value);

    TWithTagGuard(const TWithTagGuard&) = delete;
    TWithTagGuard& operator=(const TWithTagGuard&) = delete;

    ~TWithTagGuard();

    void AddTag(const TString& key, const TString& value);
    void AddTag(const TTag& tag);

private:
    ISensorWriter* const Writer_;
    int AddedTagCount_ = 0;
};

// Records the values written into it, each with a copy of the current tag stack.
class TSensorBuffer final
    : public ISensorWriter
{
public:
    void PushTag(const TTag& tag) override;
    void PopTag() override;

    void AddGauge(const TString& name, double value) override;
    void AddCounter(const TString& name, int64_t value) override;

    const std::vector<std::tuple<TString, TTagList, int64_t>>& GetCounters() const noexcept
    {
        return Counters_;
    }

    const std::vector<std::tuple<TString, TTagList, double>>& GetGauges() const noexcept
    {
        return Gauges_;
    }

private:
    TTagList Tags_;
    std::vector<std::tuple<TString, TTagList, int64_t>> Counters_;
    std::vector<std::tuple<TString, TTagList, double>> Gauges_;
};

using TSensorBufferPtr = TIntrusivePtr<TSensorBuffer>;

struct ISensorProducer
    : public virtual TRefCounted
{
    virtual void CollectSensors(ISensorWriter* writer) = 0;

    // A fresh buffer filled by CollectSensors.
    virtual TSensorBufferPtr GetBuffer();
};

DEFINE_REFCOUNTED_TYPE(ISensorProducer)

// A producer whose values are pushed in by its owner (Update) rather than collected.
class TBufferedProducer
    : public ISensorProducer
{
public:
    // Must not be called: a fatal failure.
    void CollectSensors(ISensorWriter* writer) override;

    // Null while disabled; the last Update's buffer, or an empty one before any update.
    TSensorBufferPtr GetBuffer() override;

    void SetEnabled(bool enabled);

    void Update(TSensorBuffer buffer);

private:
    NThreading::TSpinLock Lock_;
    bool Enabled_ = true;
    TSensorBufferPtr Buffer_;
};

DECLARE_REFCOUNTED_TYPE(TBufferedProducer)
DEFINE_REFCOUNTED_TYPE(TBufferedProducer)

} // namespace NZR::NProfiling
