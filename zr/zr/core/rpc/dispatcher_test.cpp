/*
 * Checks the process-wide dispatcher from outside: it counts live threads through Linux's /proc
 * and asks tasks which thread they run on. The counts cover the whole process, so another pool
 * with the same name prefix would change them.
 */
#include <zr/zr/core/rpc/dispatcher.h>

#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/actions/future.h>

#include <gtest/gtest.h>

#include <util/system/thread.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <thread>

namespace NZR::NRpc {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Thread counts of this process by name, the part before ':' (pools add ":<index>").
std::map<TString, int> CountThreadsByPrefix()
{
    // The kernel keeps 15 characters of a thread name; "FSCompression:0" is exactly that long, so
    // the prefix survives whole.
    std::map<TString, int> counts;
    auto* dir = ::opendir("/proc/self/task");
    EXPECT_NE(dir, nullptr);
    while (auto* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries; the others are thread ids.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream input(TString("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(input, name);
        auto colon = name.find(':');
        // Without a colon, find gives npos and substr keeps the whole name.
        ++counts[TString(name.substr(0, colon))];
    }
    ::closedir(dir);
    return counts;
}

// Blocks until the task has run, so the invoker needs a live thread of its own.
TString RunningThreadName(const IInvokerPtr& invoker)
{
    auto future = Bind([] { return ::TThread::CurrentThreadName(); }).AsyncVia(invoker).Run();
    return future.Get().ValueOrThrow();
}

TEST(TDispatcherTest, OneInstanceWithItsPools)
{
    TDispatcher* first = nullptr;
    TDispatcher* second = nullptr;
    // Two threads ask at the same time, so that creation itself may be contended; the joins make
    // both pointers readable here.
    std::thread thread1([&] { first = TDispatcher::Get(); });
    std::thread thread2([&] { second = TDispatcher::Get(); });
    thread1.join();
    thread2.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(TDispatcher::Get(), first);

    auto counts = CountThreadsByPrefix();
    EXPECT_EQ(counts["RpcHeavy"], 16);
    EXPECT_EQ(counts["Compression"], 8);
    EXPECT_EQ(counts["FSCompression"], 8);
    // A missing key reads as 0 through operator[], so this passes when no such thread exists.
    EXPECT_EQ(counts["RpcLight"], 0);

    // Two different pools; repeated calls hand out the same one.
    EXPECT_EQ(first->GetHeavyInvoker(), first->GetHeavyInvoker());
    EXPECT_EQ(first->GetCompressionPoolInvoker(), first->GetCompressionPoolInvoker());
    EXPECT_NE(first->GetHeavyInvoker(), first->GetCompressionPoolInvoker());
    EXPECT_TRUE(RunningThreadName(first->GetHeavyInvoker()).StartsWith("RpcHeavy:"));
    EXPECT_TRUE(RunningThreadName(first->GetCompressionPoolInvoker()).StartsWith("Compression:"));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NRpc
