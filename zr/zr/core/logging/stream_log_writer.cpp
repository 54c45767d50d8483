/*
 * Implements a log writer over a caller's stream and the factory that makes such writers for
 * standard error. Formatting and writing are left to the base class, which asks the writer for its
 * stream through GetOutputStream. The creation functions build on each other, from the factory to
 * the standard-error writer to the general one.
 */
#include "stream_log_writer.h"

#include <zr/zr/core/ktree/kson_serializable.h>

#include <library/cpp/zr/memory/leaky_ref_counted_singleton.h>

#include <util/stream/std.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

class TStreamLogWriter
    : public TStreamLogWriterBase
{
public:
    TStreamLogWriter(std::unique_ptr<ILogFormatter> formatter, TString name, IOutputStream* stream)
        : TStreamLogWriterBase(std::move(formatter), std::move(name))
        , Stream_(stream)
    { }

private:
    // A raw pointer, never deleted here; null is accepted and passed on unchecked.
    IOutputStream* const Stream_;

    IOutputStream* GetOutputStream() const noexcept override
    {
        return Stream_;
    }
};

class TStderrLogWriterFactory
    : public ILogWriterFactory
{
public:
    void ValidateConfig(const NKTree::IMapNodePtr& configNode) override
    {
        // The converted config is discarded: the conversion is done only so that a node it cannot
        // accept makes it throw.
        NKTree::ConvertTo<TStderrLogWriterConfigPtr>(configNode);
    }

    ILogWriterPtr CreateWriter(
        std::unique_ptr<ILogFormatter> formatter,
        TString name,
        const NKTree::IMapNodePtr& /*configNode*/,
        ILogWriterHost* /*host*/) noexcept override
    {
        return CreateStderrLogWriter(std::move(formatter), std::move(name));
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

ILogWriterPtr CreateStreamLogWriter(std::unique_ptr<ILogFormatter> formatter, TString name, IOutputStream* stream)
{
    return New<TStreamLogWriter>(std::move(formatter), std::move(name), stream);
}

ILogWriterPtr CreateStderrLogWriter(std::unique_ptr<ILogFormatter> formatter, TString name)
{
    // The stream is a process-wide object, so its address can be kept.
    return CreateStreamLogWriter(std::move(formatter), std::move(name), &NPrivate::StdErrStream());
}

ILogWriterFactoryPtr GetStderrLogWriterFactory()
{
    return LeakyRefCountedSingleton<TStderrLogWriterFactory>();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
