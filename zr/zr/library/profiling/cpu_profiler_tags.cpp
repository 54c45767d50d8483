/*
 * Gives each thread a fixed array of tag slots, built when a guard first needs it, and publishes
 * its address in a thread-local pointer. A guard keeps just a slot index and looks it up in the
 * calling thread's array, so it must end on the thread that created it. Readers merely load the
 * pointer and never cause the slots to be built.
 */
#include "cpu_profiler_tags.h"

namespace NZRProf {

namespace {

// Set while the thread's slots exist.
thread_local std::atomic<TCpuProfilerTags*> CpuProfilerTagsPtr;

struct TCpuProfilerTagsHolder
{
    TCpuProfilerTags Tags;

    TCpuProfilerTagsHolder()
    {
        CpuProfilerTagsPtr.store(&Tags);
    }

    ~TCpuProfilerTagsHolder()
    {
        // Runs before Tags is destroyed, so a handler arriving during thread exit finds null
        // instead of dying slots.
        CpuProfilerTagsPtr.store(nullptr);
    }
};

TCpuProfilerTags& GetOwnCpuProfilerTags()
{
    thread_local TCpuProfilerTagsHolder Holder;
    return Holder.Tags;
}

} // namespace

TProfilerTag::TProfilerTag(TString name)
    : Name_(std::move(name))
{ }

TProfilerTag::TProfilerTag(TString name, TString value)
    : Name_(std::move(name))
    , StringValue_(std::move(value))
{ }

TProfilerTag::TProfilerTag(TString name, int64_t value)
    : Name_(std::move(name))
    , IntValue_(value)
{ }

TCpuProfilerTags* GetCpuProfilerTags() noexcept
{
    return CpuProfilerTagsPtr.load();
}

TCpuProfilerTagGuard::TCpuProfilerTagGuard(TProfilerTagPtr tag)
{
    auto& tags = GetOwnCpuProfilerTags();
    for (int index = 0; index < MaxActiveCpuProfilerTags; ++index) {
        if (!tags[index].IsSetFromThread()) {
            tags[index].StoreFromThread(tag);
            TagIndex_ = index;
            return;
        }
    }
}

TCpuProfilerTagGuard::TCpuProfilerTagGuard(TCpuProfilerTagGuard&& other) noexcept
    : TagIndex_(other.TagIndex_)
{
    other.TagIndex_ = -1;
}

TCpuProfilerTagGuard& TCpuProfilerTagGuard::operator=(TCpuProfilerTagGuard&& other) noexcept
{
    if (this != &other) {
        // Frees the slot held so far; overwriting the index alone would leave that tag installed.
        Reset();
        TagIndex_ = other.TagIndex_;
        other.TagIndex_ = -1;
    }
    return *this;
}

TCpuProfilerTagGuard::~TCpuProfilerTagGuard()
{
    Reset();
}

void TCpuProfilerTagGuard::Reset() noexcept
{
    if (TagIndex_ != -1) {
        GetOwnCpuProfilerTags()[TagIndex_].StoreFromThread(nullptr);
        TagIndex_ = -1;
    }
}

} // namespace NZRProf
