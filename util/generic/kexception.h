#pragma once

// kexception: the exception core-library code throws for failures a caller can handle.
//
// The message is streamed in with `<<` like into an output stream and lives in a
// TTempBuf of 64 KiB: appending never allocates per append and never fails; text beyond
// 65,535 bytes is cut silently. Throw sites prefix the message with their
// repository-relative source position:
//
//   kthrow kexception() << "bad size " << n;       // "util/x/y.cpp:42: bad size 5"
//   K_ENSURE(n > 0);                               // "...: Condition violated: `n > 0'"
//   K_ENSURE(n > 0, "need a positive n, got " << n);
//
// TWithBackTrace<E> also captures the stack at construction; CurrentExceptionMessage()
// prints it. An exception object is used by one thread at a time.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/memory/tempbuf.h>
#include <util/stream/output.h>
#include <util/system/backtrace.h>
#include <util/system/compiler.h>
#include <util/system/src_root.h>

#include <exception>
#include <type_traits>
#include <utility>

namespace NPrivateException {
// An output stream appending to a TTempBuf and dropping what does not fit.
class TTempBufCuttingWrapperOutput : public IOutputStream
{
public:
    explicit TTempBufCuttingWrapperOutput(TTempBuf& tempbuf) noexcept
        : TempBuf_(tempbuf)
    {
    }

protected:
    void DoWrite(const void* data, size_t len) override;

private:
    TTempBuf& TempBuf_;
};

class kexception : public std::exception
{
public:
    kexception();
    kexception(const kexception&) = default;
    kexception(kexception&&) = default;
    kexception& operator=(const kexception&) = default;
    kexception& operator=(kexception&&) = default;
    ~kexception() override;

    const char* what() const noexcept override;

    // The captured stack, or null.
    virtual const TBackTrace* BackTrace() const noexcept;

    template <class T>
    void Append(const T& t)
    {
        TTempBufCuttingWrapperOutput out(Buf_);
        static_cast<IOutputStream&>(out) << t;
        ZeroTerminate();
    }

    TStringBuf AsStrBuf() const noexcept;

private:
    void ZeroTerminate() noexcept;

    TTempBuf Buf_;
};

template <class E, class T>
    requires std::is_base_of_v<kexception, std::remove_cvref_t<E>>
inline E&& operator<<(E&& e, const T& t)
{
    e.Append(t);
    return std::forward<E>(e);
}
}

class kexception : public NPrivateException::kexception
{
};

class TBadArgumentException : public virtual kexception
{
};

class TBadCastException : public virtual TBadArgumentException
{
};

class TFromStringException : public TBadCastException
{
};

// A source position: printed as file, ":" and line.
struct TSourceLocation
{
    constexpr TSourceLocation(TStringBuf file, int line) noexcept
        : File(file)
        , Line(line)
    {
    }

    TStringBuf File;
    int Line;
};

template <>
void Out<TSourceLocation>(IOutputStream& out, TTypeTraits<TSourceLocation>::TFuncParam location);

// Streams "file:line: " into the exception and returns it.
template <class E>
    requires std::is_base_of_v<NPrivateException::kexception, std::remove_cvref_t<E>>
inline E&& operator+(const TSourceLocation& sl, E&& e)
{
    return std::forward<E>(e << sl << ": ");
}

// The exception E with the stack captured at its construction.
template <class E>
class TWithBackTrace : public E
{
public:
    template <typename... TArgs>
    explicit TWithBackTrace(TArgs&&... args)
        : E(std::forward<TArgs>(args)...)
    {
        BT_.Capture();
    }

    const TBackTrace* BackTrace() const noexcept override
    {
        return &BT_;
    }

private:
    TBackTrace BT_;
};

namespace NPrivate {
struct TSimpleExceptionMessage
{
    TSourceLocation Location;
    TStringBuf Reason;
};

// Throws kexception with the message location + ": " + reason.
[[noreturn]] void ThrowKException(const TSimpleExceptionMessage& sm);
}

// A description of the exception being handled:
// "(NO EXCEPTION)" outside any handler; for kexception with a stack: the stack, "\n"
// and FormatExc(e); for other std::exception: FormatExc(e); otherwise "unknown error".
TString CurrentExceptionMessage();

// "(" + the demangled type name of e + ") " + e.what().
TString FormatExc(const std::exception& e);

#define K_LOCATION (::TSourceLocation(K_STATIC_FILE.As<::TStringBuf>(), __LINE__))

// Throws with the throw site's position first: kthrow kexception() << "message".
#define kthrow throw K_LOCATION +

#define K_ENSURE_EX(CONDITION, THROW_EXPRESSION) \
    do { \
        if (K_UNLIKELY(!(CONDITION))) { \
            kthrow THROW_EXPRESSION; \
        } \
    } while (false)

#define K_ENSURE_IMPL_1(CONDITION) \
    do { \
        if (K_UNLIKELY(!(CONDITION))) { \
            ::NPrivate::ThrowKException(::NPrivate::TSimpleExceptionMessage{ \
                K_LOCATION, ::TStringBuf("Condition violated: `" #CONDITION "'")}); \
        } \
    } while (false)

#define K_ENSURE_IMPL_2(CONDITION, MESSAGE) K_ENSURE_EX(CONDITION, ::kexception() << MESSAGE)

// K_ENSURE(condition) or K_ENSURE(condition, message << parts): throws kexception when
// the condition is false.
#define K_ENSURE(...) K_PASS_VA_ARGS(K_MACRO_IMPL_DISPATCHER_2(__VA_ARGS__, K_ENSURE_IMPL_2, K_ENSURE_IMPL_1)(__VA_ARGS__))
