#pragma once

// Creators of stream backends: "cerr" and "console" write to standard error (written
// back as "cerr"), "cout" to standard output.

#include "backend_creator.h"

class TCerrLogBackendCreator : public TLogBackendCreatorBase
{
public:
    TCerrLogBackendCreator();

    static TFactory::TRegistrator<TCerrLogBackendCreator> RegistrarCerr;
    static TFactory::TRegistrator<TCerrLogBackendCreator> RegistrarConsole;

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;
};

class TCoutLogBackendCreator : public TLogBackendCreatorBase
{
public:
    TCoutLogBackendCreator();

    static TFactory::TRegistrator<TCoutLogBackendCreator> Registrar;

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;
};
