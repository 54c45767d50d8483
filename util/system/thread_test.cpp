/*
 * Checks the states, names, stack sizes and ids of TThread, then the thread-local keys and values
 * of NTls. The tests hand their threads pointers to local variables, and read what the threads
 * wrote there after joining them, which makes unlocked access sound. The key tests record
 * destructor calls through DtorLog, which must point to a live vector whenever a thread holding
 * logged values ends.
 */
#include <util/generic/kexception.h>
#include <util/system/progname.h>
#include <util/system/thread.h>
#include <util/system/tls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <pthread.h>

namespace {
void* Echo(void* arg)
{
    return arg;
}

void* ReportName(void* arg)
{
    *static_cast<TString*>(arg) = TThread::CurrentThreadName();
    return nullptr;
}

// Asks the system for the attributes of the running thread rather than those passed at creation,
// so the test sees the size after rounding.
void* ReportStackSize(void* arg)
{
    pthread_attr_t attrs;
    pthread_getattr_np(pthread_self(), &attrs);
    size_t size = 0;
    pthread_attr_getstacksize(&attrs, &size);
    pthread_attr_destroy(&attrs);
    *static_cast<size_t*>(arg) = size;
    return nullptr;
}
}

TEST(TThreadTest, JoinReturnsResultOnce)
{
    int value = 42;
    TThread t(Echo, &value);
    EXPECT_FALSE(t.Running());
    // A Join() before Start() returns null without dropping Impl_, so the object can still be
    // started below.
    EXPECT_EQ(t.Join(), nullptr); // never started
    t.Start();
    EXPECT_TRUE(t.Running());
    EXPECT_EQ(t.Join(), &value);
    EXPECT_FALSE(t.Running());
    EXPECT_EQ(t.Join(), nullptr);
}

TEST(TThreadTest, StartInWrongStateThrows)
{
    TThread t(Echo, nullptr);
    t.Start();
    try {
        // Echo may have returned by now, but the thread counts as running until it is joined, so
        // this throws whatever the timing.
        t.Start();
        ADD_FAILURE() << "second Start() did not throw";
    } catch (const kexception& e) {
        // The text begins with the source position of the throw, so only its end is compared.
        EXPECT_TRUE(TStringBuf(e.what()).EndsWith(": can not start running thread")) << e.what();
    }
    t.Join();
    try {
        t.Start();
        ADD_FAILURE() << "Start() after Join() did not throw";
    } catch (const kexception& e) {
        EXPECT_TRUE(TStringBuf(e.what()).EndsWith(": can not start dead thread")) << e.what();
    }

    TThread d(Echo, nullptr);
    d.Start();
    d.Detach();
    EXPECT_FALSE(d.Running());
    EXPECT_THROW(d.Start(), kexception);
}

TEST(TThreadTest, NamesAreCutToFifteenBytes)
{
    struct TCase
    {
        TString Given;
        TString Seen;
    };
    const TCase cases[] = {
        {"worker", "worker"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"a-name-longer-than-fifteen-bytes", "a-name-longer-t"},
    };
    for (const auto& c : cases) {
        TString seen;
        TThread t(TThread::TParams(ReportName, &seen).SetName(c.Given));
        t.Start();
        t.Join();
        EXPECT_EQ(seen, c.Seen);
    }
}

TEST(TThreadTest, DefaultNameIsTheProgramName)
{
    TString seen;
    TThread t(ReportName, &seen);
    t.Start();
    t.Join();
    // The program's name begins with the 16 bytes of util_system_test, so the thread can show no
    // more than util_system_tes.
    EXPECT_EQ(seen, GetProgramName().substr(0, 15));
    EXPECT_TRUE(GetProgramName().StartsWith("util_system_test")) << GetProgramName();
}

TEST(TThreadTest, StackSizeIsRoundedToPowerOfTwo)
{
#if defined(K_SANITIZER_THREAD) || defined(K_SANITIZER_ADDRESS)
    GTEST_SKIP() << "the sanitizer changes thread stacks";
#endif
    size_t size = 0;
    TThread t(TThread::TParams(ReportStackSize, &size, 100000));
    t.Start();
    t.Join();
    // 100000 lies between 65536 and 131072 and goes up to the latter.
    EXPECT_EQ(size, 131072u);
}

TEST(TThreadTest, CurrentThreadIdIsStablePerThreadAndDistinct)
{
    constexpr int N = 8;
    std::vector<size_t> ids(N);
    std::atomic<int> arrived{0};
    std::vector<std::unique_ptr<TThread>> threads;
    struct TArg
    {
        size_t* Id;
        std::atomic<int>* Arrived;
    };
    // Sized before the loop because the threads keep pointers to the elements, which growth would
    // move.
    std::vector<TArg> args(N);
    for (int i = 0; i < N; ++i) {
        args[i] = {&ids[i], &arrived};
        threads.push_back(std::make_unique<TThread>(
            [](void* p) -> void* {
                auto* a = static_cast<TArg*>(p);
                *a->Id = TThread::CurrentThreadId();
                EXPECT_EQ(*a->Id, TThread::CurrentThreadId());
                // Keep every thread alive until all have their id.
                ++*a->Arrived;
                while (a->Arrived->load() < N) {
                }
                return nullptr;
            },
            &args[i]));
        threads.back()->Start();
    }
    // The joins must wait until all threads are started: each one spins until arrived reaches 8,
    // so a join inside the loop would hang.
    threads.clear(); // joins
    std::set<size_t> distinct(ids.begin(), ids.end());
    distinct.insert(TThread::CurrentThreadId());
    // Eight threads and this one were alive together, which gives 9 ids. Had a thread ended early,
    // a later one could have got the same pthread_self() and so the same id.
    EXPECT_EQ(distinct.size(), size_t(N + 1));
}

namespace {
// A key's destructor receives nothing but the stored value, so it finds the log through this
// global. The tests that use it point it to a vector of their own first.
std::vector<std::string>* DtorLog = nullptr;

void LogDtor(void* p)
{
    DtorLog->push_back(static_cast<const char*>(p));
}

struct TTlsCase
{
    NTls::TKey* A;
    NTls::TKey* B;
    NTls::TKey* NullValue;
    NTls::TKey* NoDtor;
    // Starts non-null, so that a null read by the thread can be told from a field that was never
    // written.
    void* SeenBefore = reinterpret_cast<void*>(1);
};
}

TEST(TTlsTest, ValuesArePerThreadAndDestroyedNewestFirst)
{
    std::vector<std::string> log;
    DtorLog = &log;
    NTls::TKey a(LogDtor);
    NTls::TKey b(LogDtor);
    NTls::TKey nullValue(LogDtor);
    NTls::TKey noDtor(nullptr);
    a.Set(const_cast<char*>("main-a"));

    TTlsCase c{&a, &b, &nullValue, &noDtor};
    TThread t(
        [](void* p) -> void* {
            auto* c = static_cast<TTlsCase*>(p);
            c->SeenBefore = c->A->Get(); // this thread's own slot: empty
            // Get() alone makes a slot holding null, for which the destructor must not be called.
            c->NullValue->Get();
            c->A->Set(const_cast<char*>("A"));
            c->NoDtor->Set(const_cast<char*>("no-dtor"));
            c->B->Set(const_cast<char*>("B"));
            return nullptr;
        },
        &c);
    t.Start();
    t.Join();

    EXPECT_EQ(c.SeenBefore, nullptr);
    // The order follows the first touch of each key, not the last Set(). The slots were made as A,
    // NullValue, NoDtor, B; going backwards, B is logged, the next two have nothing to call, and A
    // comes last.
    EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));
    EXPECT_STREQ(static_cast<const char*>(a.Get()), "main-a");
    EXPECT_EQ(b.Get(), nullptr);
    a.Set(nullptr); // nothing left for the exit-time cleanup of this thread
}

TEST(TTlsTest, NearAndFarKeyNumbersBehaveAlike)
{
    // Key numbers are process-wide and never reused: make enough keys to pass 10000.
    std::vector<std::unique_ptr<NTls::TKey>> keys;
    std::vector<std::string> log;
    DtorLog = &log;
    for (int i = 0; i < 10050; ++i) {
        keys.push_back(std::make_unique<NTls::TKey>(LogDtor));
    }
    // Numbers below 10000 are kept in a vector, the rest in a map. This key's number is at least
    // 9000 and stays below 10000 if fewer than 1000 keys were made earlier in the process; the
    // last key's number is at least 10049.
    NTls::TKey* near = keys[9000].get();
    NTls::TKey* far = keys.back().get();
    std::pair<NTls::TKey*, NTls::TKey*> arg{near, far};
    TThread t(
        [](void* p) -> void* {
            auto* keys = static_cast<std::pair<NTls::TKey*, NTls::TKey*>*>(p);
            EXPECT_EQ(keys->first->Get(), nullptr);
            EXPECT_EQ(keys->second->Get(), nullptr);
            keys->first->Set(const_cast<char*>("near"));
            keys->second->Set(const_cast<char*>("far"));
            EXPECT_STREQ(static_cast<const char*>(keys->first->Get()), "near");
            EXPECT_STREQ(static_cast<const char*>(keys->second->Get()), "far");
            return nullptr;
        },
        &arg);
    t.Start();
    t.Join();
    EXPECT_EQ(log, (std::vector<std::string>{"far", "near"}));
}

TEST(TTlsTest, DestroyingAKeyLeavesValuesToThreadEnd)
{
    std::vector<std::string> log;
    DtorLog = &log;
    auto key = std::make_unique<NTls::TKey>(LogDtor);
    std::atomic<int> stage{0};
    std::pair<NTls::TKey*, std::atomic<int>*> arg{key.get(), &stage};
    TThread t(
        [](void* p) -> void* {
            auto* a = static_cast<std::pair<NTls::TKey*, std::atomic<int>*>*>(p);
            a->first->Set(const_cast<char*>("v"));
            *a->second = 1;
            // Stage 1 says that the value is stored, stage 2 that the key is gone. The thread has
            // to outlive the key, or the check for an empty log would prove nothing.
            while (a->second->load() != 2) {
            }
            return nullptr;
        },
        &arg);
    t.Start();
    while (stage.load() != 1) {
    }
    key.reset();
    EXPECT_TRUE(log.empty());
    stage = 2;
    t.Join();
    // The destructor still runs without the key, because the stored value carries its own copy of
    // the function pointer.
    EXPECT_EQ(log, (std::vector<std::string>{"v"}));
}

namespace {
struct TCounted
{
    // Atomic because several threads build and destroy their objects at the same time.
    static inline std::atomic<int> Alive{0};
    int Value = 7;

    TCounted()
    {
        ++Alive;
    }

    ~TCounted()
    {
        --Alive;
    }
};
}

TEST(TTlsTest, TValueBuildsOnePerThreadAndDestroysAtThreadEnd)
{
    // This thread's objects of earlier runs stay until the thread ends.
    const int earlier = TCounted::Alive.load();
    NTls::TValue<TCounted> value;
    TCounted* mine = value.GetPtr();
    EXPECT_EQ(mine, value.GetPtr());
    EXPECT_EQ(TCounted::Alive.load(), earlier + 1);

    constexpr int N = 6;
    std::vector<TCounted*> seen(N);
    std::vector<std::unique_ptr<TThread>> threads;
    std::vector<std::pair<NTls::TValue<TCounted>*, TCounted**>> args(N);
    for (int i = 0; i < N; ++i) {
        args[i] = {&value, &seen[i]};
        threads.push_back(std::make_unique<TThread>(
            [](void* p) -> void* {
                auto* a = static_cast<std::pair<NTls::TValue<TCounted>*, TCounted**>*>(p);
                TCounted* v = a->first->GetPtr();
                v->Value = 1;
                *a->second = v;
                return nullptr;
            },
            &args[i]));
        threads.back()->Start();
    }
    threads.clear();
    EXPECT_EQ(TCounted::Alive.load(), earlier + 1); // every thread's object went with its thread
    EXPECT_EQ(mine->Value, 7);
    // The object behind mine is alive throughout, so no other can have had its address. The
    // pointers in seen are dangling by now and are only compared. They may equal one another,
    // since a thread can get memory that an earlier one freed.
    for (TCounted* p : seen) {
        EXPECT_NE(p, mine);
    }
}
