/*
 * Carries the system log's settings from a description to the backend and back to JSON, and
 * registers itself with the factory as "system".
 */
#include "system_creator.h"

#include "system.h"

ILogBackendCreator::TFactory::TRegistrator<TSysLogBackendCreator> TSysLogBackendCreator::Registrar("system");

TSysLogBackendCreator::TSysLogBackendCreator()
    : TLogBackendCreatorBase("system")
{
}

bool TSysLogBackendCreator::Init(const IInitContext& ctx)
{
    ctx.GetValue("Ident", Ident_);
    ctx.GetValue("Facility", Facility_);
    ctx.GetValue("Flags", Flags_);
    // True whatever the keys held: the facility's range is left to the TSysLogBackend constructor.
    return true;
}

void TSysLogBackendCreator::DoToJson(NJson::TJsonValue& value) const
{
    value["Ident"] = NJson::TJsonValue(Ident_);
    value["Facility"] = NJson::TJsonValue(Facility_);
    value["Flags"] = NJson::TJsonValue(Flags_);
}

THolder<TLogBackend> TSysLogBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TSysLogBackend>(Ident_.c_str(), static_cast<TSysLogBackend::EFacility>(Facility_), Flags_);
}
