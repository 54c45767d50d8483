/*
 * Turns descriptions into backends and back, and reads descriptions from JSON. CreateLogBackend
 * wraps the subclass's DoCreateLogBackend and falls back to standard error when it throws. ToJson
 * writes the type name and lets DoToJson add the rest, while the JSON context hands out values as
 * text for the typed GetValue to parse.
 */
#include "backend_creator.h"

#include "stream.h"

#include <util/generic/kexception.h>
#include <util/stream/output.h>
#include <util/stream/std.h>

bool ILogBackendCreator::Init(const IInitContext&)
{
    return true;
}

THolder<TLogBackend> ILogBackendCreator::CreateLogBackend() const
{
    try {
        return DoCreateLogBackend();
    } catch (...) {
        // Always on standard error: the records are about to go there instead of where
        // the description said, and nobody else reports it.
        NPrivate::StdErrStream() << "Warning: " << CurrentExceptionMessage() << ". Use stderr instead." << Endl;
    }
    return MakeHolder<TStreamLogBackend>(&NPrivate::StdErrStream());
}

TLogBackendCreatorBase::TLogBackendCreatorBase(const TString& type)
    : Type_(type)
{
}

void TLogBackendCreatorBase::ToJson(NJson::TJsonValue& value) const
{
    // The type goes in first, so value is already a map when DoToJson adds its keys.
    value["LoggerType"] = NJson::TJsonValue(Type_);
    DoToJson(value);
}

TLogBackendCreatorInitContextJson::TLogBackendCreatorInitContextJson(const NJson::TJsonValue& value) noexcept
    : Value_(value)
{
}

bool TLogBackendCreatorInitContextJson::GetValue(TStringBuf name, TString& value) const
{
    const NJson::TJsonValue* member = Value_.FindValue(name);
    if (!member) {
        return false;
    }
    switch (member->GetType()) {
        case NJson::EJsonValueType::String:
            value = member->GetString();
            return true;
        case NJson::EJsonValueType::Integer:
            // Numbers become text so that the templated GetValue can parse them with FromString
            // like any other value.
            value = ToString(member->GetInteger());
            return true;
        case NJson::EJsonValueType::UInteger:
            value = ToString(member->GetUInteger());
            return true;
        case NJson::EJsonValueType::Boolean:
            value = member->GetBoolean() ? "true" : "false";
            return true;
        default:
            return false;
    }
}

TVector<THolder<ILogBackendCreator::IInitContext>> TLogBackendCreatorInitContextJson::GetSubContexts(
    TStringBuf name) const
{
    TVector<THolder<IInitContext>> result;
    if (const NJson::TJsonValue* member = Value_.FindValue(name)) {
        for (const NJson::TJsonValue& item : member->GetArray()) {
            // Each sub-context refers to an element inside this JSON tree, so the tree must
            // outlive the returned contexts too.
            result.emplace_back(MakeHolder<TLogBackendCreatorInitContextJson>(item));
        }
    }
    return result;
}
