#pragma once

// Wrapper creator of TOwningThreadedLogBackend: reads "QueueLen" (default 0, no limit),
// writes back "QueueLen", "Threaded": true and the slave's keys. The overflow callback
// is left empty, so a full queue throws "log queue exhausted" at the writer.

#include "backend_creator.h"

#include <cstdint>
#include <functional>

class TOwningThreadedLogBackendCreator : public ILogBackendCreator
{
public:
    explicit TOwningThreadedLogBackendCreator(THolder<ILogBackendCreator>&& slave);

    bool Init(const IInitContext& ctx) override;
    void ToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;

    THolder<ILogBackendCreator> Slave_;
    std::function<void()> QueueOverflowCallback_;
    uint64_t QueueLen_ = 0;
};
