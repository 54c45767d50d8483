#pragma once

// Per-thread tags for CPU-profiler samples. A thread installs up to four tags at a time
// with TCpuProfilerTagGuard; a signal handler running on that thread may read them
// (GetCpuProfilerTags). Only the owning thread writes its slots; a signal fence orders
// each slot update before the release of the old tag, so a handler never reads a freed
// tag.

#include <library/cpp/zr/memory/new.h>

#include <util/generic/string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace NZRProf {

// A tag for CPU samples: a name and an optional value. Shared through
// NZR::TIntrusivePtr with its counter ahead of the object.
class TProfilerTag final
{
public:
    explicit TProfilerTag(TString name);
    TProfilerTag(TString name, TString value);
    TProfilerTag(TString name, int64_t value);

    const TString& GetName() const noexcept
    {
        return Name_;
    }

    const std::optional<TString>& GetStringValue() const noexcept
    {
        return StringValue_;
    }

    const std::optional<int64_t>& GetIntValue() const noexcept
    {
        return IntValue_;
    }

private:
    const TString Name_;
    const std::optional<TString> StringValue_;
    const std::optional<int64_t> IntValue_;
};

using TProfilerTagPtr = NZR::TIntrusivePtr<TProfilerTag>;

// One raw pointer that owns a strong reference; written only by its own thread, readable
// from a signal handler on that thread.
template <class T>
class TAtomicSignalPtr
{
public:
    TAtomicSignalPtr() = default;
    TAtomicSignalPtr(const TAtomicSignalPtr&) = delete;
    TAtomicSignalPtr& operator=(const TAtomicSignalPtr&) = delete;

    ~TAtomicSignalPtr()
    {
        StoreFromThread(nullptr);
    }

    void StoreFromThread(const NZR::TIntrusivePtr<T>& ptr)
    {
        if (auto* old = Ptr_.load(std::memory_order_relaxed)) {
            Ptr_.store(nullptr);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            // Drops the slot's reference.
            NZR::TIntrusivePtr<T>(old, false);
        }
        if (ptr) {
            auto copy = ptr;
            Ptr_.store(copy.Release());
        }
    }

    bool IsSetFromThread() const noexcept
    {
        return Ptr_.load(std::memory_order_relaxed) != nullptr;
    }

    // The stored object, for a signal handler on the owning thread.
    T* GetFromSignal() const noexcept
    {
        return Ptr_.load();
    }

private:
    std::atomic<T*> Ptr_ = nullptr;
};

inline constexpr int MaxActiveCpuProfilerTags = 4;

using TCpuProfilerTags = std::array<TAtomicSignalPtr<TProfilerTag>, MaxActiveCpuProfilerTags>;

// The calling thread's slots while they exist, else null. Async-signal-safe.
TCpuProfilerTags* GetCpuProfilerTags() noexcept;

// Installs a tag in the calling thread's first free slot for its lifetime; when all four
// are taken, installs nothing.
class TCpuProfilerTagGuard
{
public:
    TCpuProfilerTagGuard() = default;
    explicit TCpuProfilerTagGuard(TProfilerTagPtr tag);

    TCpuProfilerTagGuard(const TCpuProfilerTagGuard&) = delete;
    TCpuProfilerTagGuard& operator=(const TCpuProfilerTagGuard&) = delete;

    TCpuProfilerTagGuard(TCpuProfilerTagGuard&& other) noexcept;
    TCpuProfilerTagGuard& operator=(TCpuProfilerTagGuard&& other) noexcept;

    ~TCpuProfilerTagGuard();

    // The slot used, -1 when none.
    int GetTagIndex() const noexcept
    {
        return TagIndex_;
    }

private:
    int TagIndex_ = -1;

    void Reset() noexcept;
};

} // namespace NZRProf
