/*
 * Builds tag sets as parallel arrays: tags, parents, alternatives and extensions grow together, so
 * one index describes the same tag in each of them.
 */
#include "tag.h"

namespace NZR::NProfiling {

namespace {

// The sentinel is passed through: 0xFF shifted by 3 would wrap to 2 and look like a real index.
TTagIndex Shift(TTagIndex index, size_t offset)
{
    return index == NoTagSentinel ? NoTagSentinel : static_cast<TTagIndex>(index + offset);
}

} // namespace

TTagSet::TTagSet(const TTagList& tags)
{
    for (const auto& tag : tags) {
        AddTag(tag);
    }
}

void TTagSet::AddTag(TTag tag, int parent)
{
    int count = static_cast<int>(Tags_.size());
    // The new tag will get index count. With 3 tags present, parent -1 gives 2, while 0 gives 3,
    // the tag itself, and so no parent.
    int parentIndex = count + parent;
    if (parentIndex < 0 || parentIndex >= count) {
        Parents_.push_back(NoTagSentinel);
    } else {
        Parents_.push_back(static_cast<TTagIndex>(parentIndex));
    }
    Alternatives_.push_back(NoTagSentinel);
    Extensions_.push_back(NoTagSentinel);
    Tags_.push_back(std::move(tag));
}

void TTagSet::Append(const TTagSet& other)
{
    // Read before the loop, because Tags_ grows inside it.
    size_t offset = Tags_.size();
    for (size_t index = 0; index < other.Tags_.size(); ++index) {
        Tags_.push_back(other.Tags_[index]);
        Parents_.push_back(Shift(other.Parents_[index], offset));
        Alternatives_.push_back(Shift(other.Alternatives_[index], offset));
        Extensions_.push_back(Shift(other.Extensions_[index], offset));
    }
    for (auto index : other.Required_) {
        Required_.push_back(static_cast<TTagIndex>(index + offset));
    }
    for (auto index : other.Excluded_) {
        Excluded_.push_back(static_cast<TTagIndex>(index + offset));
    }
}

} // namespace NZR::NProfiling
