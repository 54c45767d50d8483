/*
 * Turns a description into a chain of creators and then forwards every call to the outermost one.
 * Init or InitCustom must run before a backend is created.
 */
#include "uninitialized_creator.h"

#include "file_creator.h"
#include "filter_creator.h"
#include "null_creator.h"
#include "thread_creator.h"

#include <util/system/kassert.h>

ILogBackendCreator::TFactory::TRegistrator<TLogBackendCreatorUninitialized> TLogBackendCreatorUninitialized::Registrar("");

void TLogBackendCreatorUninitialized::InitCustom(const TString& type, ELogPriority priority, bool threaded)
{
    // Must come before the factory lookup: this class is itself registered under the empty name
    // and would otherwise be chosen as its own slave.
    if (type.empty()) {
        Slave = MakeHolder<TNullLogBackendCreator>();
    } else if (TFactory::Has(type)) {
        Slave = TFactory::MakeHolder(type);
    } else {
        Slave = MakeHolder<TFileLogBackendCreator>(type, "file");
    }
    // Each wrapper takes over the chain built so far: "app.log", threaded, with INFO becomes
    // filter(thread(file)).
    if (threaded) {
        Slave = MakeHolder<TOwningThreadedLogBackendCreator>(std::move(Slave));
    }
    if (priority != LOG_MAX_PRIORITY) {
        Slave = MakeHolder<TFilteredBackendCreator>(std::move(Slave), priority);
    }
}

bool TLogBackendCreatorUninitialized::Init(const IInitContext& ctx)
{
    const TString type = ctx.GetOrElse<TString>("LoggerType", TString());
    const bool threaded = ctx.GetOrElse<bool>("Threaded", false);
    ELogPriority priority = LOG_MAX_PRIORITY;
    TString level;
    if (ctx.GetValue("LogLevel", level)) {
        // Names are tried first, so "INFO" is matched here and "6" goes on to the integer
        // conversion.
        if (!TryFromString<ELogPriority>(level, priority)) {
            priority = static_cast<ELogPriority>(FromString<int>(level));
        }
    }
    InitCustom(type, priority, threaded);
    return Slave->Init(ctx);
}

void TLogBackendCreatorUninitialized::ToJson(NJson::TJsonValue& value) const
{
    K_VERIFY(Slave, " Serialization off uninitialized LogBackendCreator");
    Slave->ToJson(value);
}

THolder<TLogBackend> TLogBackendCreatorUninitialized::DoCreateLogBackend() const
{
    return Slave->CreateLogBackend();
}
