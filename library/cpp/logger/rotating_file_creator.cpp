/*
 * Reads the rotation settings on top of those of the file creator and builds the rotating backend
 * from them. Init fills the members, DoCreateLogBackend passes them on, and DoToJson writes them
 * under the same keys that Init reads.
 */
#include "rotating_file_creator.h"

#include "rotating_file.h"

#include <util/generic/kexception.h>

#include <limits>

ILogBackendCreator::TFactory::TRegistrator<TRotatingFileLogBackendCreator> TRotatingFileLogBackendCreator::Registrar("rotating");

// The size can never be strictly above the largest uint64_t, so by default no rotation takes
// place.
TRotatingFileLogBackendCreator::TRotatingFileLogBackendCreator()
    : TFileLogBackendCreator("", "rotating")
    , MaxSizeBytes_(std::numeric_limits<uint64_t>::max())
    // One rotated file: a larger default would rename that many files on every
    // rotation.
    , RotatedFilesCount_(1)
{
}

bool TRotatingFileLogBackendCreator::Init(const IInitContext& ctx)
{
    if (!TFileLogBackendCreator::Init(ctx)) {
        return false;
    }
    ctx.GetValue("MaxSizeBytes", MaxSizeBytes_);
    // Starts from the current value, so the default stands when the key is absent.
    uint64_t count = RotatedFilesCount_;
    ctx.GetValue("RotatedFilesCount", count);
    // Refused before the member changes, because DoCreateLogBackend narrows the count to 32 bits:
    // 4294967296 would become 0. A plain 0 passes here and is refused by the backend's
    // constructor.
    if (count > std::numeric_limits<uint32_t>::max()) {
        kthrow kexception() << "RotatedFilesCount " << count << " is above " << std::numeric_limits<uint32_t>::max();
    }
    RotatedFilesCount_ = count;
    return true;
}

void TRotatingFileLogBackendCreator::DoToJson(NJson::TJsonValue& value) const
{
    TFileLogBackendCreator::DoToJson(value);
    value["MaxSizeBytes"] = NJson::TJsonValue(static_cast<unsigned long>(MaxSizeBytes_));
    value["RotatedFilesCount"] = NJson::TJsonValue(static_cast<unsigned long>(RotatedFilesCount_));
}

THolder<TLogBackend> TRotatingFileLogBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TRotatingFileLogBackend>(Path_, MaxSizeBytes_, static_cast<uint32_t>(RotatedFilesCount_));
}
