#pragma once

// Creator of TFileLogBackend ("file"; key "Path"). A path given at construction
// survives a description without "Path": a bare name that no creator has is a path.

#include "backend_creator.h"

class TFileLogBackendCreator : public TLogBackendCreatorBase
{
public:
    explicit TFileLogBackendCreator(const TString& path = TString(), const TString& type = "file");

    // False when the path is still empty after reading "Path".
    bool Init(const IInitContext& ctx) override;

    static TFactory::TRegistrator<TFileLogBackendCreator> Registrar;

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

    TString Path_;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;
};
