#pragma once

// The interfaces between the log manager and its writers. A writer (ILogWriter) turns the
// events routed to it into output through its own formatter; the manager drives every
// writer from its logging thread (Write, Flush, Reload) and sets its rate limits right
// after creating it. File writers (IFileLogWriter) also answer space checks. Writers are
// made by the factory registered for their configuration's "type" (ILogWriterFactory),
// which validates the writer's node first; what a writer may ask of the manager is
// ILogWriterHost. Writers take no lock: one thread drives a writer at a time.

#include "config.h"

#include <zr/zr/core/actions/invoker.h>
#include <zr/zr/core/ktree/node.h>
#include <zr/zr/core/misc/fs.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/memory/ref_counted.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

struct ILogFormatter;

struct ILogWriterHost
{
    virtual ~ILogWriterHost() = default;

    // Where writers run their compression work.
    virtual IInvokerPtr GetCompressionInvoker() = 0;
    // The disk statistics of a directory, for space checks: the file system's own unless
    // the host has others (a test's).
    virtual NFS::TDiskSpaceStatistics GetDiskSpaceStatistics(const TString& directory)
    {
        return NFS::GetDiskSpaceStatistics(directory);
    }
};

struct ILogWriter
    : public virtual TRefCounted
{
    // Formats the event and writes it; the writer handles its own failures.
    virtual void Write(const TLogEvent& event) = 0;
    virtual void Flush() = 0;
    // A file writer closes its file and opens it again; other writers do nothing.
    virtual void Reload() = 0;
    // Bytes per second for the whole writer; unset: no limit.
    virtual void SetRateLimit(std::optional<int64_t> limit) = 0;
    // Bytes per second by category name; replaces the previous limits.
    virtual void SetCategoryRateLimits(const THashMap<TString, int64_t>& categoryRateLimits) = 0;
};

DECLARE_REFCOUNTED_TYPE(ILogWriter)
DEFINE_REFCOUNTED_TYPE(ILogWriter)

struct IFileLogWriter
    : public virtual ILogWriter
{
    virtual const TString& GetFileName() const = 0;
    // Disables the writer while the space available in its directory is below
    // `minSpace` bytes and reopens its file once there is enough again. Throws nothing.
    virtual void CheckSpace(int64_t minSpace) = 0;
};

DECLARE_REFCOUNTED_TYPE(IFileLogWriter)
DEFINE_REFCOUNTED_TYPE(IFileLogWriter)

struct ILogWriterFactory
    : public virtual TRefCounted
{
    // Throws when the writer's configuration node is unacceptable for this writer type.
    virtual void ValidateConfig(const NKTree::IMapNodePtr& configNode) = 0;
    // A new writer that owns `formatter`. Must be given a node that passed ValidateConfig:
    // an exception inside ends the process.
    virtual ILogWriterPtr CreateWriter(
        std::unique_ptr<ILogFormatter> formatter,
        TString name,
        const NKTree::IMapNodePtr& configNode,
        ILogWriterHost* host) noexcept = 0;
};

DECLARE_REFCOUNTED_TYPE(ILogWriterFactory)
DEFINE_REFCOUNTED_TYPE(ILogWriterFactory)

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
