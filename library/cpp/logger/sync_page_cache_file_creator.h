#pragma once

// Creator of TSyncPageCacheFileLogBackend ("sync_page"; keys "Path", "MaxBufferSize",
// "MaxPendingCacheSize"). Defaults: a 1 MiB buffer (reserved at once) and no bound on
// the pending cache.

#include "file_creator.h"

#include <cstdint>

class TSyncPageCacheFileLogBackendCreator : public TFileLogBackendCreator
{
public:
    static constexpr uint64_t DefaultMaxBufferSize = 1 << 20;

    TSyncPageCacheFileLogBackendCreator();

    bool Init(const IInitContext& ctx) override;

    static TFactory::TRegistrator<TSyncPageCacheFileLogBackendCreator> Registrar;

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;

    uint64_t MaxBufferSize_;
    uint64_t MaxPendingCacheSize_;
};
