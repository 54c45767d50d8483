#pragma once

// Helpers of the tests of log files: the scratch directory and one shared with a death
// test's child, whole-file reads, running a Debian tool over a file, log manager
// configurations written as KSON text, and the compression invoker of a writer host.

#include "config.h"
#include "log_writer.h"

#include <zr/zr/core/concurrency/thread_pool.h>
#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <util/generic/string.h>
#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>

namespace NZR::NLogging::NTesting {

////////////////////////////////////////////////////////////////////////////////

using ::NTesting::TScratchDir;

// A temporary directory that the child of a death test (the test binary run again, from
// the start of the test) shares with its parent: the parent makes it and names it in the
// environment, the child finds it there.
class TDeathTestDirectory
{
public:
    TDeathTestDirectory()
    {
        if (::testing::internal::InDeathTestChild()) {
            Path_ = ::getenv(VariableName);
            return;
        }
        Owned_.emplace("zr_logging");
        Path_ = Owned_->Path();
        ::setenv(VariableName, Path_.c_str(), 1);
    }

    ~TDeathTestDirectory()
    {
        if (Owned_) {
            ::unsetenv(VariableName);
        }
    }

    TString File(TStringBuf name) const
    {
        return Path_ + "/" + name;
    }

private:
    static constexpr const char* VariableName = "ZR_LOGGING_TEST_DIRECTORY";

    std::optional<TScratchDir> Owned_;
    TString Path_;
};

inline TString ReadFile(const TString& path)
{
    std::ifstream input(path.c_str(), std::ios::binary);
    std::stringstream stream;
    stream << input.rdbuf();
    return TString(stream.str());
}

inline void WriteFile(const TString& path, TStringBuf data)
{
    std::ofstream output(path.c_str(), std::ios::binary | std::ios::trunc);
    output.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct TCommandResult
{
    int ExitCode = -1;
    TString Output;
};

// Runs a shell command; its standard output is returned, standard error goes to ours.
inline TCommandResult RunCommand(const TString& command)
{
    TCommandResult result;
    auto* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen failed: " << command;
        return result;
    }
    char buffer[1 << 16];
    size_t count;
    while ((count = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.Output.append(buffer, count);
    }
    auto status = ::pclose(pipe);
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline TLogManagerConfigPtr ParseLogManagerConfig(TStringBuf kson)
{
    return NKTree::ConvertTo<TLogManagerConfigPtr>(NKTree::NTesting::Build(kson));
}

// A writer host whose compression runs on a pool of its own.
class TTestWriterHost
    : public ILogWriterHost
{
public:
    explicit TTestWriterHost(int threadCount = 2)
        : Pool_(New<NConcurrency::TThreadPool>(threadCount, "TestCompress"))
    { }

    IInvokerPtr GetCompressionInvoker() override
    {
        return Pool_->GetInvoker();
    }

private:
    const NConcurrency::TThreadPoolPtr Pool_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging::NTesting
