#pragma once

// A shadow tree of byte counts with the shape of a protobuf message, that knows the
// message's exact serialized size after every change without serializing anything.
// Each leaf change updates its ancestors at once (at most a few records up the tree).
//
//   TLengthDelimited root{Nothing()};
//   TRepeatedField<uint64_t> numbers(TFieldLink(&root));   // a packed field, key 1 byte
//   numbers.Add(300);
//   root.ByteSizeLong();                                     // 4: key, length, 2-byte varint
//
// Children point at their parents: a tree is built in place and never copied or moved;
// TRepeatedPtrField keeps its elements in a deque so they keep their addresses. Sizes
// are 32-bit: a weighed message stays below 2 GiB. One thread at a time.

#include <util/generic/maybe.h>
#include <util/generic/string.h>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace NMeldrin::NPW {
// Varint byte count of a value.
size_t SizeOf(uint64_t value) noexcept;
size_t SizeOf(uint32_t value) noexcept;

class TLengthDelimited;

// The place of one field in its parent record.
struct TFieldLink
{
    TLengthDelimited* Parent;
    int32_t ValueSize = 0; // bytes the field adds to its parent now, key included
    bool Repeated = false; // an element of a repeated field: written even when empty
    size_t TagSize = 1;

    explicit TFieldLink(TLengthDelimited* parent, bool repeated = false, size_t tagSize = 1) noexcept
        : Parent(parent)
        , Repeated(repeated)
        , TagSize(tagSize)
    {
    }

    // The new contribution is 0 for an empty singular field, else key + size.
    void SetValueSize(bool empty, size_t size) noexcept;
};

// A record written as key, length and content.
class TLengthDelimited
{
public:
    explicit TLengthDelimited(const TMaybe<TFieldLink>& link) noexcept
        : Link(link)
    {
    }
    TLengthDelimited(const TLengthDelimited&) = delete;
    TLengthDelimited& operator=(const TLengthDelimited&) = delete;

    // Adds to the content and updates the link, also for 0: a touched record counts
    // with its key and length.
    void IncSize(int32_t delta) noexcept;
    int64_t ByteSizeLong() const noexcept
    {
        return ByteSize;
    }

private:
    TMaybe<TFieldLink> Link;
    int32_t ByteSize = 0;
};

// A packed repeated numeric field; counts nothing until the first Add.
template <class T>
class TRepeatedField : public TLengthDelimited
{
public:
    using TLengthDelimited::TLengthDelimited;

    void Add(T value) noexcept
    {
        IncSize(static_cast<int32_t>(SizeOf(value)));
    }
};

// A string or bytes field.
class TStringField
{
public:
    explicit TStringField(const TFieldLink& link) noexcept
        : Link(link)
    {
    }
    TStringField(const TStringField&) = delete;
    TStringField& operator=(const TStringField&) = delete;

    // Replaces the contribution of an earlier value.
    void SetValue(const TString& value) noexcept;

private:
    TFieldLink Link;
};

// A repeated field of strings or messages; a new element counts nothing until it is
// set or changed.
template <class T>
class TRepeatedPtrField
{
public:
    TRepeatedPtrField(TLengthDelimited* parent, size_t tagSize) noexcept
        : Parent(parent)
        , TagSize(tagSize)
    {
    }
    TRepeatedPtrField(const TRepeatedPtrField&) = delete;
    TRepeatedPtrField& operator=(const TRepeatedPtrField&) = delete;

    T& Add()
    {
        return Items.emplace_back(TFieldLink(Parent, true, TagSize));
    }
    size_t GetSize() const noexcept
    {
        return Items.size();
    }
    T& Get(size_t index) noexcept
    {
        return Items[index];
    }

private:
    TLengthDelimited* Parent;
    std::deque<T> Items;
    size_t TagSize;
};
}
