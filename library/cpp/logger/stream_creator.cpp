/*
 * Registers the creators of backends over the two standard streams. Both kinds build the same
 * TStreamLogBackend and differ only in the stream whose address they pass; they have no settings,
 * so DoToJson adds no keys.
 */
#include "stream_creator.h"

#include "stream.h"

#include <util/stream/std.h>

ILogBackendCreator::TFactory::TRegistrator<TCerrLogBackendCreator> TCerrLogBackendCreator::RegistrarCerr("cerr");
// The default global log asks for this name. Without the registration, "console" would be taken as
// a file path.
ILogBackendCreator::TFactory::TRegistrator<TCerrLogBackendCreator> TCerrLogBackendCreator::RegistrarConsole("console");
ILogBackendCreator::TFactory::TRegistrator<TCoutLogBackendCreator> TCoutLogBackendCreator::Registrar("cout");

TCerrLogBackendCreator::TCerrLogBackendCreator()
    : TLogBackendCreatorBase("cerr")
{
}

void TCerrLogBackendCreator::DoToJson(NJson::TJsonValue&) const
{
}

THolder<TLogBackend> TCerrLogBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TStreamLogBackend>(&NPrivate::StdErrStream());
}

TCoutLogBackendCreator::TCoutLogBackendCreator()
    : TLogBackendCreatorBase("cout")
{
}

void TCoutLogBackendCreator::DoToJson(NJson::TJsonValue&) const
{
}

THolder<TLogBackend> TCoutLogBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TStreamLogBackend>(&NPrivate::StdOutStream());
}
