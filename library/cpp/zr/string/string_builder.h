#pragma once

// TStringBuilderBase: a growable character buffer whose storage a subclass supplies; all
// framework text is written into one (see Format, format.h). TStringBuilder keeps the
// text in a TString and hands it out with Flush(). A builder belongs to one thread and
// is not copyable.
//
//   TStringBuilder builder;
//   builder.AppendString("rows: ");
//   builder.AppendFormat("%v", 42);
//   TString text = builder.Flush();

#include <library/cpp/zr/misc/assert.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <algorithm>
#include <cstring>

namespace NZR {

class TStringBuilderBase
{
public:
    // The buffer never grows to fewer than this many characters.
    static constexpr size_t MinBufferLength = 128;

    TStringBuilderBase() = default;
    TStringBuilderBase(const TStringBuilderBase&) = delete;
    TStringBuilderBase& operator=(const TStringBuilderBase&) = delete;

    virtual ~TStringBuilderBase() = default;

    // Room for at least `size` characters at the returned position; Advance() commits.
    char* Preallocate(size_t size)
    {
        if (static_cast<size_t>(End_ - Current_) < size) [[unlikely]] {
            size_t length = GetLength();
            DoPreallocate(std::max(length + size, MinBufferLength));
            Current_ = Begin_ + length;
        }
        return Current_;
    }

    size_t GetLength() const noexcept
    {
        return Current_ ? static_cast<size_t>(Current_ - Begin_) : 0;
    }

    TStringBuf GetBuffer() const noexcept
    {
        return TStringBuf(Begin_, GetLength());
    }

    void Advance(size_t size)
    {
        Current_ += size;
        ZR_ASSERT(Current_ <= End_);
    }

    void AppendChar(char ch)
    {
        *Preallocate(1) = ch;
        Advance(1);
    }

    void AppendChar(char ch, int n)
    {
        ZR_ASSERT(n >= 0);
        if (n > 0) [[likely]] {
            char* dst = Preallocate(n);
            ::memset(dst, ch, n);
            Advance(n);
        }
    }

    void AppendString(TStringBuf str)
    {
        if (!str.empty()) [[likely]] {
            char* dst = Preallocate(str.length());
            ::memcpy(dst, str.data(), str.length());
            Advance(str.length());
        }
    }

    void AppendString(const char* str)
    {
        AppendString(TStringBuf(str));
    }

    template <size_t N, class... TArgs>
    void AppendFormat(const char (&format)[N], TArgs&&... args);

    template <class... TArgs>
    void AppendFormat(TStringBuf format, TArgs&&... args);

    void Reset()
    {
        Begin_ = Current_ = End_ = nullptr;
        DoReset();
    }

protected:
    char* Begin_ = nullptr;
    char* Current_ = nullptr;
    char* End_ = nullptr;

    virtual void DoReset() = 0;
    // Must make Begin_/End_ a buffer of at least `size` characters that keeps the text
    // written so far.
    virtual void DoPreallocate(size_t size) = 0;
};

class TStringBuilder
    : public TStringBuilderBase
{
public:
    // The text written so far; the builder is empty afterwards and may be used again.
    TString Flush();

protected:
    TString Buffer_;

    void DoReset() override;
    void DoPreallocate(size_t size) override;
};

} // namespace NZR
