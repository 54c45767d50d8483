/*
 * Registers the "file" creator and turns a configured path into a TFileLogBackend; Init only
 * checks that there is a path, and the file is opened when the backend is made.
 */
#include "file_creator.h"

#include "file.h"

ILogBackendCreator::TFactory::TRegistrator<TFileLogBackendCreator> TFileLogBackendCreator::Registrar("file");

TFileLogBackendCreator::TFileLogBackendCreator(const TString& path, const TString& type)
    : TLogBackendCreatorBase(type)
    , Path_(path)
{
}

bool TFileLogBackendCreator::Init(const IInitContext& ctx)
{
    ctx.GetValue("Path", Path_);
    return !Path_.empty();
}

void TFileLogBackendCreator::DoToJson(NJson::TJsonValue& value) const
{
    value["Path"] = NJson::TJsonValue(Path_);
}

THolder<TLogBackend> TFileLogBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TFileLogBackend>(Path_);
}
