/*
 * Builds the process-wide random byte source and coordinates it with fork. On first use, host and
 * process facts pass through a compressor into a buffer, a hash replaces the first eight bytes,
 * and the bytes are shuffled. The result keys a Mersenne twister, which is read through an
 * 8192-byte buffer under a lock. The seed stream lives in the same singleton but draws from
 * RandomNumber instead. Around fork, the creation lock is taken before the pool's lock and
 * released after it.
 */
#include "entropy.h"

#include "fast.h"
#include "init_atfork.h"
#include "mersenne.h"
#include "random.h"
#include "shuffle.h"

#include <util/datetime/base.h>
#include <util/digest/city.h>
#include <util/digest/murmur.h>
#include <util/generic/buffer.h>
#include <util/generic/ptr.h>
#include <util/generic/singleton.h>
#include <util/generic/vector.h>
#include <util/stream/buffer.h>
#include <util/stream/buffered.h>
#include <util/stream/input.h>
#include <util/stream/output.h>
#include <util/stream/zlib.h>
#include <util/system/cpu_id.h>
#include <util/system/datetime.h>
#include <util/system/execpath.h>
#include <util/system/fs.h>
#include <util/system/getpid.h>
#include <util/system/guard.h>
#include <util/system/hostname.h>
#include <util/system/info.h>
#include <util/system/mem_info.h>
#include <util/system/rusage.h>
#include <util/system/spinlock.h>
#include <util/system/thread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {
// Writes the object's bytes as they lie in memory, so T must be plain data; a string or container
// would store its internals instead of its contents.
template <class T>
void SavePod(IOutputStream& out, const T& value)
{
    out.Write(&value, sizeof(value));
}

// A length-prefixed string: a 32-bit length, or 0xffffffff and a 64-bit length.
void SaveString(IOutputStream& out, const TString& s)
{
    // The comparison is strict because 0xffffffff marks the long form. "abc" takes 4 + 3 bytes,
    // while a string of exactly 0xffffffff bytes gets a 12-byte prefix.
    if (s.size() < 0xffffffffu) {
        SavePod(out, static_cast<uint32_t>(s.size()));
    } else {
        SavePod(out, static_cast<uint32_t>(0xffffffffu));
        SavePod(out, static_cast<uint64_t>(s.size()));
    }
    out.Write(s.data(), s.size());
}

// The generator is seeded only from the argument, so equal bytes and an equal seed give the same
// order.
void Permute(char* buf, size_t len, uint32_t seed)
{
    Shuffle(buf, buf + len, TReallyFastRng32(seed));
}

// Facts about the host and the process, compressed, hashed and permuted.
class THostEntropy : public TBuffer
{
public:
    THostEntropy()
    {
        {
            // The inner scope ends both streams before the hashing below reads Data() and Size();
            // until then the compressor may still add output.
            TBufferOutput buf(*this);
            TZLibCompress out(&buf);

            SavePod(out, static_cast<uint32_t>(GetPID()));
            SavePod(out, static_cast<uint64_t>(GetCycleCount()));
            SavePod(out, static_cast<uint64_t>(MicroSeconds()));
            SavePod(out, static_cast<uint64_t>(TThread::CurrentThreadId()));
            SavePod(out, static_cast<uint64_t>(NSystemInfo::CachedNumberOfCpus()));
            SavePod(out, static_cast<uint64_t>(NSystemInfo::TotalMemorySize()));
            SaveString(out, HostName());

            try {
                // The path is fetched before SaveString writes anything, so a failed lookup leaves
                // no partial record. Exceptions from the other facts are not caught here and end
                // the construction.
                SaveString(out, GetExecPath());
            } catch (...) {
                // optional
            }

            // These two values are addresses, not contents: the buffer's storage and a local
            // variable on the stack.
            SavePod(out, reinterpret_cast<uint64_t>(Data()));
            SavePod(out, reinterpret_cast<uint64_t>(&buf));

            {
                double la[3];
                NSystemInfo::LoadAverage(la, 3);
                out.Write(la, sizeof(la));
            }

            {
                const NMemInfo::TMemInfo mi = NMemInfo::GetMemInfo(0);
                SavePod(out, static_cast<uint64_t>(mi.ResidentSize));
                SavePod(out, static_cast<uint64_t>(mi.VirtualSize));
            }

            {
                const TRusage ru = TRusage::Get();
                SavePod(out, static_cast<uint64_t>(ru.MaxResidentSize));
                SavePod(out, static_cast<uint64_t>(ru.MajorPageFaults));
                SavePod(out, static_cast<uint64_t>(ru.UserTime.GetValue()));
                SavePod(out, static_cast<uint64_t>(ru.SystemTime.GetValue()));
            }

            {
                unsigned int store[12];
                out << CpuBrand(store);
            }

            out << NFs::CurrentWorkingDirectory();

            // Pushes out what the compressor still holds; without it the buffer could lack the end
            // of the data.
            out.Finish();
        }

        {
            // The hash covers the whole buffer, so a change in any fact can affect the leading
            // word. The copy needs at least eight bytes there.
            const uint64_t hash = CityHash64(Data(), Size());
            memcpy(Data(), &hash, sizeof(hash));
        }

        // The seed is computed after the hash has been written in, so it depends on the replaced
        // bytes too.
        Permute(Data(), Size(), MurmurHash<uint32_t>(Data(), Size()));
    }
};

// Successive 64-bit outputs of a Mersenne twister seeded with the host entropy.
class TMersenneInput : public IInputStream
{
public:
    explicit TMersenneInput(const TBuffer& buffer)
        : Rnd_(Keys(buffer).data(), buffer.Size() / sizeof(uint64_t))
    {
    }

private:
    // Uses whole 8-byte words only: a buffer of 203 bytes gives 25 keys and the last 3 bytes are
    // ignored. The returned vector is a temporary that lives until the generator's constructor has
    // finished reading it.
    static TVector<unsigned long> Keys(const TBuffer& buffer)
    {
        TVector<unsigned long> keys(buffer.Size() / sizeof(uint64_t));
        if (!keys.empty()) {
            memcpy(keys.data(), buffer.Data(), keys.size() * sizeof(uint64_t));
        }
        return keys;
    }

    size_t DoRead(void* buf, size_t len) override
    {
        char* out = static_cast<char*>(buf);
        size_t left = len;
        while (left >= sizeof(uint64_t)) {
            const uint64_t value = Rnd_.GenRand();
            memcpy(out, &value, sizeof(value));
            out += sizeof(value);
            left -= sizeof(value);
        }
        if (left) {
            // A tail shorter than 8 bytes still costs a full output. A read of 10 bytes takes two
            // outputs and drops 6 bytes of the second.
            const uint64_t value = Rnd_.GenRand();
            memcpy(out, &value, left);
        }
        return len;
    }

    TMersenne<unsigned long> Rnd_;
};

class TEntropyPoolStream : public IInputStream
{
public:
    explicit TEntropyPoolStream(const TBuffer& buffer)
        : Mi_(buffer)
        , Bi_(&Mi_, 8192)
    {
    }

    void Lock() noexcept
    {
        Mutex_.Acquire();
    }

    void Unlock() noexcept
    {
        Mutex_.Release();
    }

private:
    size_t DoRead(void* buf, size_t len) override
    {
        // The buffered reader and the twister behind it change on a read, so one lock covers both.
        TGuard<TAdaptiveLock> guard(Mutex_);
        return Bi_.Read(buf, len);
    }

    TAdaptiveLock Mutex_;
    // Declared before the buffered reader, which holds a pointer to it: members are built in this
    // order and destroyed in reverse.
    TMersenneInput Mi_;
    TBufferedInput Bi_;
};

// Fills a request with the widest numbers first and narrower ones for the rest: 15 bytes take one
// each of 8, 4, 2 and 1 bytes. It has no state of its own, so it takes no lock.
class TSeedStream : public IInputStream
{
private:
    template <class T>
    static void Fill(char*& buf, size_t& len)
    {
        while (len >= sizeof(T)) {
            const T value = RandomNumber<T>();
            memcpy(buf, &value, sizeof(value));
            buf += sizeof(T);
            len -= sizeof(T);
        }
    }

    size_t DoRead(void* inbuf, size_t len) override
    {
        char* buf = static_cast<char*>(inbuf);
        size_t left = len;
        Fill<unsigned long>(buf, left);
        Fill<unsigned int>(buf, left);
        Fill<unsigned short>(buf, left);
        Fill<unsigned char>(buf, left);
        return len;
    }
};

struct TDefaultTraits;

// Pool creation and fork() exclude each other, so that a fork never copies a pool
// half-built or locked by another thread. Taken only to create the pool and around fork.
constinit TAdaptiveLock CreationLock;
// Null until the pool is completely built. The fork handlers read this pointer rather than call
// Instance(), so a fork does not create a pool.
constinit std::atomic<TDefaultTraits*> Traits{nullptr};

struct TDefaultTraits
{
    THolder<TEntropyPoolStream> EP;
    TSeedStream SS;

    TDefaultTraits()
    {
        Reset();
    }

    ~TDefaultTraits()
    {
        // Runs before the members are destroyed, so a later fork handler finds null instead of a
        // dead pool.
        Traits.store(nullptr);
    }

    void Reset()
    {
        EP.Reset(new TEntropyPoolStream(THostEntropy()));
    }

    static TDefaultTraits& Instance()
    {
        // Comes before the pool can exist, so that a fork finds the handlers in place once there
        // is a lock to protect. It also runs outside CreationLock, which the prepare handler
        // itself takes.
        RNGInitAtForkHandlers();
        if (TDefaultTraits* traits = Traits.load(std::memory_order_acquire)) {
            return *traits;
        }
        TGuard<TAdaptiveLock> guard(CreationLock);
        // A thread that lost the race waits at the lock and then receives the same object. If
        // construction throws, Traits stays null and the guard frees the lock.
        TDefaultTraits* traits = SingletonWithPriority<TDefaultTraits, 0>();
        Traits.store(traits, std::memory_order_release);
        return *traits;
    }
};
}

IInputStream& EntropyPool()
{
    return *TDefaultTraits::Instance().EP;
}

IInputStream& Seed()
{
    // A first call here also builds the entropy pool, and can fail with it, although this stream
    // does not read from it.
    return TDefaultTraits::Instance().SS;
}

void NPrivate::LockEntropyPoolForFork() noexcept
{
    // Taken first and held across the fork, so Traits cannot change from null to a new pool in
    // between; otherwise the release step would unlock a pool that was not locked here.
    CreationLock.Acquire();
    if (TDefaultTraits* traits = Traits.load()) {
        traits->EP->Lock();
    }
}

void NPrivate::UnlockEntropyPoolAfterFork() noexcept
{
    if (TDefaultTraits* traits = Traits.load()) {
        traits->EP->Unlock();
    }
    CreationLock.Release();
}
