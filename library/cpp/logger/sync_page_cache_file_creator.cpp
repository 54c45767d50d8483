/*
 * Extends the file creator with the two sizes of the page-cache backend. Init reads them after the
 * base has accepted the configuration, DoCreateLogBackend hands them over with the inherited
 * Path_, and DoToJson writes them back under the same keys.
 */
#include "sync_page_cache_file_creator.h"

#include "sync_page_cache_file.h"

#include <limits>

// The same name is passed to the base constructor below; keep the two equal so that a written-back
// configuration finds this creator again.
ILogBackendCreator::TFactory::TRegistrator<TSyncPageCacheFileLogBackendCreator> TSyncPageCacheFileLogBackendCreator::Registrar("sync_page");

TSyncPageCacheFileLogBackendCreator::TSyncPageCacheFileLogBackendCreator()
    : TFileLogBackendCreator("", "sync_page")
    // The buffer is reserved whole when the backend is made: an unbounded default would
    // fail that reservation and send the log to standard error.
    , MaxBufferSize_(DefaultMaxBufferSize)
    , MaxPendingCacheSize_(std::numeric_limits<uint64_t>::max())
{
}

bool TSyncPageCacheFileLogBackendCreator::Init(const IInitContext& ctx)
{
    if (!TFileLogBackendCreator::Init(ctx)) {
        return false;
    }
    // Both members already hold their defaults, which stand when a key is absent. The sizes are
    // not checked here: a buffer too large to reserve fails only when the backend is made.
    ctx.GetValue("MaxBufferSize", MaxBufferSize_);
    ctx.GetValue("MaxPendingCacheSize", MaxPendingCacheSize_);
    return true;
}

void TSyncPageCacheFileLogBackendCreator::DoToJson(NJson::TJsonValue& value) const
{
    TFileLogBackendCreator::DoToJson(value);
    value["MaxBufferSize"] = NJson::TJsonValue(static_cast<unsigned long>(MaxBufferSize_));
    value["MaxPendingCacheSize"] = NJson::TJsonValue(static_cast<unsigned long>(MaxPendingCacheSize_));
}

THolder<TLogBackend> TSyncPageCacheFileLogBackendCreator::DoCreateLogBackend() const
{
    return MakeHolder<TSyncPageCacheFileLogBackend>(Path_, MaxBufferSize_, MaxPendingCacheSize_);
}
