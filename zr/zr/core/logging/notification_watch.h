#pragma once

// The log manager's file-change watches. A notification handle reports the descriptors of
// the watches whose files have changed; the manager's watch poll (every "watch_period" on
// the logging thread) runs each reported watch: its callback, then it gives up its
// descriptor and acquires a new one. This platform has no file-change backend behind
// them: the manager creates no handle and no watch, and a watch never holds a descriptor,
// so nothing here ever fires (Reopen is how a moved file is taken up again). Used by the
// logging thread only.

#include <zr/zr/core/actions/callback.h>

#include <util/generic/string.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

class TNotificationHandle
{
public:
    // The descriptor of a watch with a pending change (greater than 0), or 0 or less when
    // none is pending; never waits. Here: always 0.
    int Poll();
};

// A watch of one file: -1 as descriptor when it holds none, 0 or more when it does.
class TNotificationWatch
{
public:
    // Acquires a watch for the path (here: none).
    TNotificationWatch(TString path, TCallback<void()> callback);
    ~TNotificationWatch();

    TNotificationWatch(const TNotificationWatch&) = delete;
    TNotificationWatch& operator=(const TNotificationWatch&) = delete;

    int GetWD() const;
    bool IsValid() const;

    // Runs the callback, then gives up the descriptor and acquires a new one.
    void Run();

protected:
    int WD_ = -1;
    const TString Path_;
    const TCallback<void()> Callback_;

    // Releases the watch's descriptor; none is held afterwards.
    void DropWatch();
    // Acquires a descriptor for the path, -1 when none can be had; the watch must hold
    // none (a held descriptor above 0 is fatal).
    void CreateWatch();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
