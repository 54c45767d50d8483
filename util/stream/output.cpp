/*
 * Provides the fallback behaviour of a byte sink and turns built-in values into text for it.
 * Unless a stream overrides the hooks, gathered and single-character writes end in DoWrite, and
 * finishing ends in a flush. Numbers and pointers are rendered into a stack buffer and handed over
 * in a single Write. Strings go out by pointer and length, which keeps embedded zero bytes; only C
 * strings are measured up to their terminator.
 */
#include "output.h"

#include <util/string/cast.h>

#include <double-conversion/double-to-string.h>
#include <double-conversion/utils.h>

#include <cstring>

IOutputStream::~IOutputStream() = default;

void IOutputStream::DoWriteV(const TPart* parts, size_t count)
{
    // Goes straight to DoWrite, so an empty part reaches the sink as a zero-length write, unlike
    // in Write(buf, len). If a part throws, the earlier ones have already been handed on.
    for (size_t i = 0; i < count; ++i) {
        DoWrite(parts[i].buf, parts[i].len);
    }
}

void IOutputStream::DoWriteC(char c)
{
    DoWrite(&c, 1);
}

void IOutputStream::DoFlush()
{
}

void IOutputStream::DoFinish()
{
    Flush();
}

void Endl(IOutputStream& out)
{
    out.Write('\n');
    out.Flush();
}

void Flush(IOutputStream& out)
{
    out.Flush();
}

namespace {
// Decimal digits of an integer into a stack buffer, then one write.
template <class T>
void WriteInteger(IOutputStream& out, T value)
{
    // Room for a sign and the 20 digits of the largest 64-bit value. Digits are produced lowest
    // first, hence filled in from the end.
    char buf[64];
    char* end = buf + sizeof(buf);
    char* p = end;
    using TUnsigned = std::make_unsigned_t<T>;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        negative = value < 0;
    }
    // The magnitude, computed without overflow so that the minimum value works.
    TUnsigned magnitude = negative ? TUnsigned(0) - static_cast<TUnsigned>(value) : static_cast<TUnsigned>(value);
    // Runs at least once, so that zero prints as "0".
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (negative) {
        *--p = '-';
    }
    out.Write(p, static_cast<size_t>(end - p));
}

// A one-digit exponent gains a leading zero (1e+5 -> 1e+05); then a terminating zero.
size_t FixEnd(char* buf, size_t len) noexcept
{
    // Only a one-digit exponent has its sign second from the end: "1e-5" becomes "1e-05", while
    // "1e+20" stays as it is. The length test spares a plain "-5". buf needs room for two bytes
    // beyond len.
    if (len > 2 && (buf[len - 2] == '-' || buf[len - 2] == '+')) {
        buf[len] = buf[len - 1];
        buf[len - 1] = '0';
        ++len;
    }
    buf[len] = 0;
    return len;
}

const double_conversion::DoubleToStringConverter& Printer() noexcept
{
    // Plain notation is used for decimal exponents from -10 up to 20: 1e20 prints all its digits,
    // 1e21 becomes "1e+21".
    static const double_conversion::DoubleToStringConverter converter(
        double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN, "inf", "nan", 'e', -10, 21, 4, 0);
    return converter;
}

// Ten significant digits, trailing zeros dropped (the conversions' own format).
void WriteDouble(IOutputStream& out, double value)
{
    char buf[512];
    // At ten digits 123456789012 comes out as "1.23456789e+11": the rounded 1.234567890 loses its
    // last zero.
    out.Write(buf, FloatToString(value, buf, sizeof(buf), PREC_NDIGITS, 10));
}
}

template <>
void Out<const char*>(IOutputStream& out, const char* s)
{
    if (s) {
        out.Write(s, strlen(s));
    } else {
        out.Write("(null)", 6);
    }
}

template <>
void Out<char*>(IOutputStream& out, char* s)
{
    // Shares the null check of the const version.
    Out<const char*>(out, s);
}

template <>
void Out<TString>(IOutputStream& out, const TString& s)
{
    out.Write(s.data(), s.size());
}

template <>
void Out<std::string>(IOutputStream& out, const std::string& s)
{
    out.Write(s.data(), s.size());
}

template <>
void Out<TStringBuf>(IOutputStream& out, TStringBuf s)
{
    out.Write(s.data(), s.size());
}

template <>
void Out<std::string_view>(IOutputStream& out, std::string_view s)
{
    out.Write(s.data(), s.size());
}

template <>
void Out<char>(IOutputStream& out, char c)
{
    out.Write(c);
}

template <>
void Out<signed char>(IOutputStream& out, signed char c)
{
    // Printed as a character, not as a small number.
    out.Write(static_cast<char>(c));
}

template <>
void Out<unsigned char>(IOutputStream& out, unsigned char c)
{
    out.Write(static_cast<char>(c));
}

template <>
void Out<bool>(IOutputStream& out, bool b)
{
    out.Write(b ? TStringBuf("true") : TStringBuf("false"));
}

template <>
void Out<short>(IOutputStream& out, short v)
{
    WriteInteger(out, v);
}

template <>
void Out<unsigned short>(IOutputStream& out, unsigned short v)
{
    WriteInteger(out, v);
}

template <>
void Out<int>(IOutputStream& out, int v)
{
    WriteInteger(out, v);
}

template <>
void Out<unsigned int>(IOutputStream& out, unsigned int v)
{
    WriteInteger(out, v);
}

template <>
void Out<long>(IOutputStream& out, long v)
{
    WriteInteger(out, v);
}

template <>
void Out<unsigned long>(IOutputStream& out, unsigned long v)
{
    WriteInteger(out, v);
}

template <>
void Out<long long>(IOutputStream& out, long long v)
{
    WriteInteger(out, v);
}

template <>
void Out<unsigned long long>(IOutputStream& out, unsigned long long v)
{
    WriteInteger(out, v);
}

template <>
void Out<float>(IOutputStream& out, float v)
{
    // The shortest text that reads back as the same float.
    char buf[64];
    double_conversion::StringBuilder builder(buf, sizeof(buf));
    Printer().ToShortestSingle(v, &builder);
    // The length must be taken before Finalize, after which the builder no longer allows
    // position().
    size_t len = static_cast<size_t>(builder.position());
    builder.Finalize();
    len = FixEnd(buf, len);
    out.Write(buf, len);
}

template <>
void Out<double>(IOutputStream& out, double v)
{
    WriteDouble(out, v);
}

template <>
void Out<long double>(IOutputStream& out, long double v)
{
    WriteDouble(out, static_cast<double>(v));
}

template <>
void Out<const void*>(IOutputStream& out, const void* p)
{
    // Two hex digits per byte after "0x". Leading zeros are not printed, so null gives "0x0".
    char buf[2 + 2 * sizeof(void*)];
    char* end = buf + sizeof(buf);
    char* c = end;
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    do {
        *--c = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v);
    *--c = 'x';
    *--c = '0';
    out.Write(c, static_cast<size_t>(end - c));
}

template <>
void Out<void*>(IOutputStream& out, void* p)
{
    Out<const void*>(out, p);
}

template <>
void Out<std::nullptr_t>(IOutputStream& out, std::nullptr_t)
{
    out.Write(TStringBuf("nullptr"));
}
