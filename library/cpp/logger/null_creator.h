#pragma once

// Creator of TNullLogBackend, registered as "null" and "/dev/null"; written back as
// "null".

#include "backend_creator.h"

class TNullLogBackendCreator : public TLogBackendCreatorBase
{
public:
    TNullLogBackendCreator();

    static TFactory::TRegistrator<TNullLogBackendCreator> RegistrarNull;
    static TFactory::TRegistrator<TNullLogBackendCreator> RegistrarDevNull;

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;
};
