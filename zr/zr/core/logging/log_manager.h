#pragma once

// TLogManager: the process-wide log manager behind GetDefaultLogManager. Producers hand
// their events over without a lock: each thread pushes into a queue of its own. Every
// 30 ms (earlier when the backlog reaches the low watermark) the logging thread "Logging"
// merges the queues by instant and writes each event to the writers that the rules of
// the configuration in force select. The manager keeps the categories and call-site
// anchors of the loggers (recomputed lazily after each configuration change), limits the
// backlog (above the high watermark only events of the category "Logging" and essential
// events are accepted, until the backlog falls below the low watermark), drops the
// events of suppressed requests, checks the disk space of file writers and compresses
// zstd log files on its pool "LogCompress".
//
// A Fatal event is written to standard error at once; then everything accepted before it
// is written and flushed (within "shutdown_grace_timeout") and the process aborts. A Fatal
// event before any other starts no thread: it reaches standard error only, and the process
// aborts when the grace timeout has passed.
// Shutdown (also run by the shutdown manager, the assertion handler and the crash
// handler) does the same without aborting; events logged afterwards are dropped.
//
//   auto* manager = TLogManager::Get();
//   manager->Configure(config).Get().ThrowOnError();   // applied after earlier events
//
// The configuration at construction comes from ZR_LOG_LEVEL, ZR_LOG_INCLUDE_CATEGORIES
// and ZR_LOG_EXCLUDE_CATEGORIES, else it is the default (Info and above to standard
// error). No thread starts before the first event. All operations are thread-safe; the
// manager is never destroyed.

#include "config.h"

#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/misc/fs.h>
#include <zr/zr/library/profiling/impl.h>
#include <zr/zr/library/profiling/producer.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/string/enum.h>

#include <util/datetime/base.h>

#include <functional>
#include <optional>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

//! The periodic steps of the manager that tests run by hand.
DEFINE_ENUM(ELogManagerPeriodicStep,
    (AnchorProfiling)(DiskProfiling)(CheckSpace));

//! What tests of the periodic steps replace. While hooks are installed, the steps run only
//! when a test asks (RunPeriodicStep), never on their own periods.
struct TLogManagerTestingHooks
{
    //! The clock of anchor profiling; the wall clock when unset.
    std::function<TInstant()> Now;
    //! The disk statistics of disk profiling and of the file writers' space checks; the
    //! file system's when unset.
    std::function<NFS::TDiskSpaceStatistics(const TString& directory)> GetDiskSpaceStatistics;
    //! Where the manager's profiler registers its gauges and the anchor rates.
    NProfiling::IRegistryImplPtr Registry;
};

class TLogManager
    : public ILogManager
{
public:
    static TLogManager* Get();

    ~TLogManager() override;

    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText) override;
    void UpdateAnchor(TLoggingAnchor* anchor) override;
    void Enqueue(TLogEvent&& event) override;
    const TLoggingCategory* GetCategory(TStringBuf categoryName) override;
    void UpdateCategory(TLoggingCategory* category) override;
    bool GetAbortOnAlert() const override;

    // Refuses events from now on, writes and flushes what was accepted before (within the
    // grace timeout), then stops the logging thread.
    void Shutdown();

    // Queues the configuration behind the events logged so far. The future is set once
    // it is applied (or has failed to apply, changing nothing); it is abandoned when
    // logging has shut down.
    TFuture<void> Configure(TLogManagerConfigPtr config, bool fromEnv = false);

    // Asks for every writer's file to be closed and opened again, for example after an
    // outside tool has moved it away: the logging thread does so before it writes the next
    // event, and advances the configuration version.
    void Reopen();

    // Events of this request that are not yet written are dropped from now on, and so
    // are those logged later, while "request_suppression_timeout" holds them back.
    void SuppressRequest(TGuid requestId);

    // The configuration version: one more for each applied configuration and reload.
    int GetVersion() const;
    bool IsConfiguredFromEnv() const;
    // The most recently registered anchor; follow NextAnchor for the others.
    TLoggingAnchor* GetAnchorListHead() const;
    // The counters "/enqueued_events", "/backlog_events", "/dropped_events",
    // "/suppressed_events" and "/message_buffers_size".
    void CollectSensors(NProfiling::ISensorWriter* writer) const;

    // For tests: installs the hooks (none restores the manager's own clock, disk
    // statistics and profiler), on the logging thread; set once it is done.
    TFuture<void> SetTestingHooks(std::optional<TLogManagerTestingHooks> hooks);
    // For tests: runs one step on the logging thread; set once it has run.
    TFuture<void> RunPeriodicStep(ELogManagerPeriodicStep step);

private:
    class TImpl;
    const TIntrusivePtr<TImpl> Impl_;

    TLogManager();

    friend struct TLocalQueueReclaimer;
};

// The statement's anchor message: the text before the first "(", without surrounding
// blanks; for an empty text, file:line.
TString BuildAnchorMessage(::TSourceLocation sourceLocation, TStringBuf anchorText);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
