#pragma once

// Wrapper creator of TFilteredLogBackend: the level is written back as "LogLevel" (its
// priority name; a level without a name throws from ToJson), then the slave's keys.

#include "backend_creator.h"

class TFilteredBackendCreator : public ILogBackendCreator
{
public:
    TFilteredBackendCreator(THolder<ILogBackendCreator> slave, ELogPriority level);

    bool Init(const IInitContext& ctx) override;
    void ToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;

    THolder<ILogBackendCreator> Slave_;
    ELogPriority Level_;
};
