/*
 * Builds exception messages in a fixed buffer and turns a caught exception into text. Each append
 * writes through the cutting stream and then restores the terminator, so what() can hand out the
 * buffer directly at any moment.
 */
#include "kexception.h"

#include <util/system/type_name.h>

#include <cstring>

namespace NPrivateException {
void TTempBufCuttingWrapperOutput::DoWrite(const void* data, size_t len)
{
    // With 10 bytes left and 25 given, the first 10 are copied and the other 15 dropped without an
    // error.
    const size_t room = TempBuf_.Left();
    const size_t n = len < room ? len : room;
    if (n) {
        memcpy(TempBuf_.Current(), data, n);
        TempBuf_.Proceed(n);
    }
}

kexception::kexception()
{
    ZeroTerminate();
}

kexception::~kexception() = default;

const char* kexception::what() const noexcept
{
    return Buf_.Data();
}

const TBackTrace* kexception::BackTrace() const noexcept
{
    return nullptr;
}

TStringBuf kexception::AsStrBuf() const noexcept
{
    // In a full buffer the last byte is the terminator, so the length is Size() - 1; otherwise the
    // terminator lies just past the filled part.
    const size_t filled = Buf_.Filled();
    return TStringBuf(Buf_.Data(), filled < Buf_.Size() ? filled : Buf_.Size() - 1);
}

// The terminator is not counted as filled, so the next append overwrites it and the text stays
// continuous.
void kexception::ZeroTerminate() noexcept
{
    if (Buf_.Left()) {
        *Buf_.Current() = 0;
    } else {
        // Full: the last byte becomes the terminator and the text stops growing.
        Buf_.Data()[Buf_.Size() - 1] = 0;
    }
}
}

template <>
void Out<TSourceLocation>(IOutputStream& out, TTypeTraits<TSourceLocation>::TFuncParam location)
{
    out << location.File << ':' << location.Line;
}

namespace NPrivate {
void ThrowKException(const TSimpleExceptionMessage& sm)
{
    throw kexception() << sm.Location << ": " << sm.Reason;
}
}

TString FormatExc(const std::exception& e)
{
    return TString::Join("(", TypeName(e), ") ", e.what());
}

TString CurrentExceptionMessage()
{
    std::exception_ptr exception = std::current_exception();
    if (!exception) {
        return TString("(NO EXCEPTION)");
    }
    // Rethrowing is how the stored exception gets its type back. The kexception handler must
    // precede the std::exception one, its base, or the stack would never be printed.
    try {
        std::rethrow_exception(exception);
    } catch (const NPrivateException::kexception& e) {
        const TBackTrace* bt = e.BackTrace();
        if (bt) {
            return TString::Join(bt->PrintToString(), "\n", FormatExc(e));
        }
        return FormatExc(e);
    } catch (const std::exception& e) {
        return FormatExc(e);
    } catch (...) {
    }
    return TString("unknown error");
}
