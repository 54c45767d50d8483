#pragma once

// IOutputStream: the core library's byte sink, and the `<<` formatting layer.
//
// Implementations override the protected Do* hooks; callers use the public
// non-virtual Write/Flush/Finish. Failures are reported by exceptions.
//
// Formatting: `out << value` calls Out<T>(out, value), one explicit specialisation per
// printable type. To make a type printable, specialise in its own .cpp:
//
//   template <>
//   void Out<TMyType>(IOutputStream& out, TTypeTraits<TMyType>::TFuncParam value) {
//       out << "...";
//   }
//
// (TFuncParam is the type by value when it is cheap to copy, else a const reference.)
// A stream object is used by one thread at a time.

#include <util/generic/fwd.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/generic/typetraits.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

class IOutputStream
{
public:
    // One piece of a gathered write.
    struct TPart
    {
        constexpr TPart(const void* buf, size_t len) noexcept
            : buf(buf)
            , len(len)
        {
        }

        constexpr TPart(TStringBuf s) noexcept
            : buf(s.data())
            , len(s.size())
        {
        }

        constexpr TPart() noexcept
            : buf(nullptr)
            , len(0)
        {
        }

        static TPart CrLf() noexcept
        {
            return TPart(TStringBuf("\r\n"));
        }

        const void* buf;
        size_t len;
    };

    IOutputStream() noexcept = default;
    virtual ~IOutputStream();

    IOutputStream(IOutputStream&&) noexcept = default;
    IOutputStream& operator=(IOutputStream&&) noexcept = default;
    IOutputStream(const IOutputStream&) = delete;
    IOutputStream& operator=(const IOutputStream&) = delete;

    // Hands on all len bytes or throws; nothing is called for len == 0.
    void Write(const void* buf, size_t len)
    {
        if (len) {
            DoWrite(buf, len);
        }
    }

    void Write(const TStringBuf s)
    {
        Write(s.data(), s.size());
    }

    void Write(char c)
    {
        DoWriteC(c);
    }

    // count > 1: DoWriteV; count == 1: DoWrite (also for an empty part); count == 0: nothing.
    void Write(const TPart* parts, size_t count)
    {
        if (count > 1) {
            DoWriteV(parts, count);
        } else if (count) {
            DoWrite(parts->buf, parts->len);
        }
    }

    void Flush()
    {
        DoFlush();
    }

    // Hands on everything buffered and completes the stream's framing; streams with
    // such a state refuse writes afterwards. The default only flushes.
    void Finish()
    {
        DoFinish();
    }

protected:
    virtual void DoWrite(const void* buf, size_t len) = 0;
    virtual void DoWriteV(const TPart* parts, size_t count);
    virtual void DoWriteC(char c);
    virtual void DoFlush();
    virtual void DoFinish();
};

// The per-type formatter; only the explicit specialisations exist.
template <class T>
void Out(IOutputStream& out, typename TTypeTraits<T>::TFuncParam value);

// Manipulators: `out << Endl` writes a line feed and flushes, `out << Flush` flushes.
void Endl(IOutputStream& out);
void Flush(IOutputStream& out);

// The core library's formatters.
template <>
void Out<const char*>(IOutputStream& out, const char* s);
template <>
void Out<char*>(IOutputStream& out, char* s);
template <>
void Out<TString>(IOutputStream& out, const TString& s);
template <>
void Out<std::string>(IOutputStream& out, const std::string& s);
template <>
void Out<TStringBuf>(IOutputStream& out, TStringBuf s);
template <>
void Out<std::string_view>(IOutputStream& out, std::string_view s);
template <>
void Out<char>(IOutputStream& out, char c);
template <>
void Out<signed char>(IOutputStream& out, signed char c);
template <>
void Out<unsigned char>(IOutputStream& out, unsigned char c);
template <>
void Out<bool>(IOutputStream& out, bool b);
template <>
void Out<short>(IOutputStream& out, short v);
template <>
void Out<unsigned short>(IOutputStream& out, unsigned short v);
template <>
void Out<int>(IOutputStream& out, int v);
template <>
void Out<unsigned int>(IOutputStream& out, unsigned int v);
template <>
void Out<long>(IOutputStream& out, long v);
template <>
void Out<unsigned long>(IOutputStream& out, unsigned long v);
template <>
void Out<long long>(IOutputStream& out, long long v);
template <>
void Out<unsigned long long>(IOutputStream& out, unsigned long long v);
template <>
void Out<float>(IOutputStream& out, float v);
template <>
void Out<double>(IOutputStream& out, double v);
template <>
void Out<long double>(IOutputStream& out, long double v);
template <>
void Out<const void*>(IOutputStream& out, const void* p);
template <>
void Out<void*>(IOutputStream& out, void* p);
template <>
void Out<std::nullptr_t>(IOutputStream& out, std::nullptr_t);


template <class T>
inline IOutputStream& operator<<(IOutputStream& out, const T& value)
{
    Out<T>(out, value);
    return out;
}

template <class T>
inline IOutputStream& operator<<(IOutputStream&& out, const T& value)
{
    return out << value;
}

// Null prints "(null)".
inline IOutputStream& operator<<(IOutputStream& out, const char* s)
{
    Out<const char*>(out, s);
    return out;
}

inline IOutputStream& operator<<(IOutputStream& out, char* s)
{
    Out<const char*>(out, s);
    return out;
}

inline IOutputStream& operator<<(IOutputStream& out, void (*func)(IOutputStream&))
{
    func(out);
    return out;
}

inline IOutputStream& operator<<(IOutputStream&& out, const char* s)
{
    return out << s;
}

inline IOutputStream& operator<<(IOutputStream&& out, void (*func)(IOutputStream&))
{
    func(out);
    return out;
}
