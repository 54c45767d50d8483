#pragma once

// Creator of TRotatingFileLogBackend ("rotating"; keys "Path", "MaxSizeBytes",
// "RotatedFilesCount"). Defaults: no size limit, one rotated file. A count that does
// not fit 32 bits is refused by Init.

#include "file_creator.h"

#include <cstdint>

class TRotatingFileLogBackendCreator : public TFileLogBackendCreator
{
public:
    TRotatingFileLogBackendCreator();

    bool Init(const IInitContext& ctx) override;

    static TFactory::TRegistrator<TRotatingFileLogBackendCreator> Registrar;

protected:
    void DoToJson(NJson::TJsonValue& value) const override;

private:
    THolder<TLogBackend> DoCreateLogBackend() const override;

    uint64_t MaxSizeBytes_;
    uint64_t RotatedFilesCount_;
};
