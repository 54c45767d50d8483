/*
 * Two static registrars, constructed during static initialisation, bind both names to one creator
 * class. It has no settings, so DoToJson adds no keys.
 */
#include "null_creator.h"

#include "null.h"

ILogBackendCreator::TFactory::TRegistrator<TNullLogBackendCreator> TNullLogBackendCreator::RegistrarNull("null");
ILogBackendCreator::TFactory::TRegistrator<TNullLogBackendCreator> TNullLogBackendCreator::RegistrarDevNull("/dev/null");

TNullLogBackendCreator::TNullLogBackendCreator()
    : TLogBackendCreatorBase("null")
{
}

void TNullLogBackendCreator::DoToJson(NJson::TJsonValue&) const
{
}

THolder<TLogBackend> TNullLogBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TNullLogBackend>();
}
