#pragma once

// The entry point of a description ("LoggerType", "Threaded", "LogLevel"): picks the
// creator of the type by name (or takes the type as a file path when no creator has
// that name; an absent or empty type is the null backend), wraps it in a threaded and
// then a filtering creator as asked, and hands the rest of the description on. The
// filter is always outermost: filter, then thread, then the chosen creator.
//
// "LogLevel" is a priority name ("INFO") or a decimal integer taken without range
// check; RESOURCES (8) means no filter.

#include "backend_creator.h"

class TLogBackendCreatorUninitialized : public ILogBackendCreator
{
public:
    // Builds the chain without a description, replacing an earlier one.
    void InitCustom(const TString& type, ELogPriority priority, bool threaded);

    bool Init(const IInitContext& ctx) override;
    // Stops the process when no chain was built.
    void ToJson(NJson::TJsonValue& value) const override;

    static TFactory::TRegistrator<TLogBackendCreatorUninitialized> Registrar;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;

    THolder<ILogBackendCreator> Slave;
};
