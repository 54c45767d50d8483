#pragma once

// Streams over TString:
//   TStringInput   reads a string the caller keeps alive (bytes appended later are read later)
//   TStringOutput  appends to a string the caller keeps alive
//   TStringStream  owns a string that it reads from the front and writes at the end
//
//   TStringStream ss;
//   ss << "n=" << 5;
//   ss.Str();      // "n=5"
//
// One thread at a time.

#include <util/generic/string.h>
#include <util/stream/zerocopy.h>
#include <util/stream/zerocopy_output.h>

#include <cstddef>
#include <utility>

class TStringInput : public IZeroCopyInputFastReadTo
{
public:
    TStringInput(const TString& s) noexcept
        : S_(&s)
        , Pos_(0)
    {
    }

    TStringInput(const TString&&) = delete;

    ~TStringInput() override;

    TStringInput(TStringInput&&) noexcept = default;
    TStringInput& operator=(TStringInput&&) noexcept = default;

    void Swap(TStringInput& s) noexcept
    {
        std::swap(S_, s.S_);
        std::swap(Pos_, s.Pos_);
    }

protected:
    size_t DoNext(const void** ptr, size_t len) override;
    void DoUndo(size_t len) override;

private:
    const TString* S_;
    size_t Pos_;

    friend class TStringStream;
};

class TStringOutput : public IZeroCopyOutput
{
public:
    TStringOutput(TString& s) noexcept
        : S_(&s)
    {
    }

    TStringOutput(TStringOutput&& s) noexcept = default;

    ~TStringOutput() override;

    // Reserves room for size more bytes.
    void Reserve(size_t size);

    void Swap(TStringOutput& s) noexcept
    {
        std::swap(S_, s.S_);
    }

protected:
    size_t DoNext(void** ptr) override;
    void DoUndo(size_t len) override;
    void DoWrite(const void* buf, size_t len) override;
    void DoWriteC(char c) override;

private:
    TString* S_;
};

// Holds a T as a base subobject placed before the streams that point at it.
template <class T>
class TEmbedPolicy
{
public:
    template <typename... Args>
    explicit TEmbedPolicy(Args&&... args)
        : Obj_(std::forward<Args>(args)...)
    {
    }

    T* Ptr() noexcept
    {
        return &Obj_;
    }

    const T* Ptr() const noexcept
    {
        return &Obj_;
    }

protected:
    T Obj_;
};

class TStringStream : private TEmbedPolicy<TString>
    , public TStringInput
    , public TStringOutput
{
    using TEmbeddedString = TEmbedPolicy<TString>;

public:
    TStringStream()
        : TEmbeddedString()
        , TStringInput(*TEmbeddedString::Ptr())
        , TStringOutput(*TEmbeddedString::Ptr())
    {
    }

    TStringStream(const TString& string)
        : TEmbeddedString(string)
        , TStringInput(*TEmbeddedString::Ptr())
        , TStringOutput(*TEmbeddedString::Ptr())
    {
    }

    TStringStream(const TStringStream& other)
        : TEmbeddedString(other.Str())
        , TStringInput(*TEmbeddedString::Ptr())
        , TStringOutput(*TEmbeddedString::Ptr())
    {
        TStringInput::Pos_ = other.TStringInput::Pos_;
    }

    // Copies the string and the read position.
    TStringStream& operator=(const TStringStream& other)
    {
        if (this != &other) {
            Str() = other.Str();
            TStringInput::Pos_ = other.TStringInput::Pos_;
        }
        return *this;
    }

    ~TStringStream() override;

    TString& Str() noexcept
    {
        return *Ptr();
    }

    const TString& Str() const noexcept
    {
        return *Ptr();
    }

    const char* Data() const noexcept
    {
        return Ptr()->data();
    }

    size_t Size() const noexcept
    {
        return Ptr()->size();
    }

    bool Empty() const noexcept
    {
        return Str().empty();
    }

    // Empties the string and rewinds the read position.
    void Clear()
    {
        Str().clear();
        TStringInput::Pos_ = 0;
    }

    void clear()
    {
        Clear();
    }
};
