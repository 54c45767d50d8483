/*
 * Stands in for file-change watching on a platform without it: polling reports nothing, and a
 * watch keeps its path and callback but holds no descriptor.
 */
#include "notification_watch.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

int TNotificationHandle::Poll()
{
    return 0;
}

////////////////////////////////////////////////////////////////////////////////

TNotificationWatch::TNotificationWatch(TString path, TCallback<void()> callback)
    : Path_(std::move(path))
    , Callback_(std::move(callback))
{
    CreateWatch();
}

TNotificationWatch::~TNotificationWatch()
{
    DropWatch();
}

int TNotificationWatch::GetWD() const
{
    return WD_;
}

bool TNotificationWatch::IsValid() const
{
    return WD_ >= 0;
}

void TNotificationWatch::Run()
{
    Callback_();
    // The drop has to come between the callback and CreateWatch, which verifies that no descriptor
    // above 0 is still held.
    DropWatch();
    CreateWatch();
}

void TNotificationWatch::DropWatch()
{
    // No platform watch to release here.
    WD_ = -1;
}

void TNotificationWatch::CreateWatch()
{
    ZR_VERIFY(WD_ <= 0);
    // No file-change backend: no descriptor can be had.
    WD_ = -1;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
