#pragma once

// Creator of TSysLogBackend ("system"; keys "Ident", "Facility", "Flags", default empty
// ident, facility 0 and flags 0). A facility outside 0..7 is refused when the backend
// is made, which then falls back to standard error.

#include "backend_creator.h"

class TSysLogBackendCreator : public TLogBackendCreatorBase
{
public:
    TSysLogBackendCreator();

    bool Init(const IInitContext& ctx) override;

    static TFactory::TRegistrator<TSysLogBackendCreator> Registrar;

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;

    TString Ident_;
    int Facility_ = 0;
    int Flags_ = 0;
};
