#pragma once

// Format: the framework's "%v"-style formatting. Placeholders are typed by the arguments,
// not by their letters: "%v" renders any formattable value, "%Qv" / "%qv" quote and escape
// it, "%5v" / "%-5v" pad it, "%x" and other printf conversions reach printf for integers,
// "%lv" writes enums and booleans in lower case, "%%" is a percent sign and "%n" uses no
// argument. A placeholder without an argument renders "<missing argument>".
//
//   TString text = Format("Cannot open %Qv: %v attempts", path, 3);
//
// A type becomes formattable through an overload
//   void FormatValue(TStringBuilderBase* builder, const T& value, TStringBuf spec);
// found by argument-dependent lookup (NZR, or the type's namespace), or through a
// specialisation of TValueFormatter<T> (below), the one route that Format, ranges and
// ToStringViaBuilder take to a value.
// Stateless; a builder belongs to one thread.

#include "string_builder.h"

#include <util/datetime/base.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace NZR {

template <class T, size_t N>
class TCompactVector;

////////////////////////////////////////////////////////////////////////////////
// Renderings of the basic types.

void FormatValue(TStringBuilderBase* builder, TStringBuf value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, const TString& value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, const char* value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, char value, TStringBuf spec);

void FormatValue(TStringBuilderBase* builder, bool value, TStringBuf spec);

void FormatValue(TStringBuilderBase* builder, signed char value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, short value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, int value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, long value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, long long value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, unsigned char value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, unsigned short value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, unsigned int value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, unsigned long value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, unsigned long long value, TStringBuf spec);

void FormatValue(TStringBuilderBase* builder, double value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, float value, TStringBuf spec);

void FormatValue(TStringBuilderBase* builder, const void* value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, std::nullptr_t value, TStringBuf spec);

void FormatValue(TStringBuilderBase* builder, TDuration value, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, TInstant value, TStringBuf spec);

template <class T>
void FormatValue(TStringBuilderBase* builder, const std::optional<T>& value, TStringBuf spec);

////////////////////////////////////////////////////////////////////////////////
// The extension point: TValueFormatter<T>::Do(builder, value, spec) writes one value of
// type T under a placeholder's spec. The primary template calls the FormatValue overload
// found for T; a type may specialise the template instead (in namespace NZR), and then
// gets its FormatValue by forwarding to the specialisation:
//
//   template <>
//   struct TValueFormatter<TPoint>
//   {
//       static void Do(TStringBuilderBase* builder, const TPoint& point, TStringBuf spec);
//   };

template <class T, class TEnable = void>
struct TValueFormatter
{
    static void Do(TStringBuilderBase* builder, const T& value, TStringBuf spec)
    {
        FormatValue(builder, value, spec);
    }
};

////////////////////////////////////////////////////////////////////////////////
// Ranges: "[" + items joined by ", " + "]"; past `limit` items ", ..." closes the list.

struct TDefaultFormatter
{
    template <class T>
    void operator()(TStringBuilderBase* builder, const T& value) const
    {
        TValueFormatter<T>::Do(builder, value, TStringBuf("v"));
    }
};

template <class TRange, class TFormatter = TDefaultFormatter>
void FormatRange(
    TStringBuilderBase* builder,
    const TRange& range,
    const TFormatter& formatter = {},
    size_t limit = std::numeric_limits<size_t>::max());

// A range with its item formatter and an optional item limit, formattable with %v.
template <class TRange, class TFormatter>
class TFormattableView
{
public:
    using TBegin = std::decay_t<decltype(std::declval<const TRange&>().begin())>;
    using TEnd = std::decay_t<decltype(std::declval<const TRange&>().end())>;

    TFormattableView(TBegin begin, TEnd end, TFormatter formatter, size_t limit)
        : Begin_(std::move(begin))
        , End_(std::move(end))
        , Formatter_(std::move(formatter))
        , Limit_(limit)
    { }

    TBegin begin() const
    {
        return Begin_;
    }

    TEnd end() const
    {
        return End_;
    }

    const TFormatter& GetFormatter() const
    {
        return Formatter_;
    }

    size_t GetLimit() const
    {
        return Limit_;
    }

private:
    const TBegin Begin_;
    const TEnd End_;
    const TFormatter Formatter_;
    const size_t Limit_;
};

template <class TRange, class TFormatter>
TFormattableView<TRange, TFormatter> MakeFormattableView(const TRange& range, TFormatter formatter)
{
    return {range.begin(), range.end(), std::move(formatter), std::numeric_limits<size_t>::max()};
}

template <class TRange, class TFormatter>
TFormattableView<TRange, TFormatter> MakeShrunkFormattableView(const TRange& range, TFormatter formatter, size_t limit)
{
    return {range.begin(), range.end(), std::move(formatter), limit};
}

template <class TRange, class TFormatter>
void FormatValue(TStringBuilderBase* builder, const TFormattableView<TRange, TFormatter>& view, TStringBuf /*spec*/)
{
    FormatRange(builder, view, view.GetFormatter(), view.GetLimit());
}

template <class T, class TAllocator>
void FormatValue(TStringBuilderBase* builder, const std::vector<T, TAllocator>& value, TStringBuf /*spec*/)
{
    FormatRange(builder, value);
}

template <class T, size_t N>
void FormatValue(TStringBuilderBase* builder, const TCompactVector<T, N>& value, TStringBuf /*spec*/)
{
    FormatRange(builder, value);
}

////////////////////////////////////////////////////////////////////////////////
// The engine.

namespace NDetail {

inline constexpr size_t MaxFormatSize = 64;

// The printf rendering of a value; `genericSpec` replaces a trailing v. A 64-bit integer
// under an explicit conversion without a length modifier (such as x) gets "ll", so that
// printf reads the whole value.
void FormatValueViaSprintf(TStringBuilderBase* builder, int value, TStringBuf spec, TStringBuf genericSpec);
void FormatValueViaSprintf(TStringBuilderBase* builder, unsigned int value, TStringBuf spec, TStringBuf genericSpec);
void FormatValueViaSprintf(TStringBuilderBase* builder, long long value, TStringBuf spec, TStringBuf genericSpec);
void FormatValueViaSprintf(TStringBuilderBase* builder, unsigned long long value, TStringBuf spec, TStringBuf genericSpec);
void FormatValueViaSprintf(TStringBuilderBase* builder, double value, TStringBuf spec, TStringBuf genericSpec);
void FormatValueViaSprintf(TStringBuilderBase* builder, const void* value, TStringBuf spec, TStringBuf genericSpec);

// The flags before the first other character of a spec: l (lower case) counts, q and Q
// are skipped.
bool HasLowerCaseFlag(TStringBuf spec) noexcept;

inline bool IsConversionCharacter(char ch) noexcept
{
    switch (ch) {
        case 'v':
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
        case 'c':
        case 's':
        case 'p':
        case 'n':
            return true;
        default:
            return false;
    }
}

template <class... TArgs>
class TArgFormatterImpl
{
public:
    explicit TArgFormatterImpl(const TArgs&... args)
        : Args_(args...)
    { }

    // Renders argument `index` (from 0); past the last one, "<missing argument>".
    void operator()(size_t index, TStringBuilderBase* builder, TStringBuf spec) const
    {
        if (index >= sizeof...(TArgs)) {
            builder->AppendString(TStringBuf("<missing argument>"));
            return;
        }
        if constexpr (sizeof...(TArgs) > 0) {
            FormatAt(index, builder, spec, std::index_sequence_for<TArgs...>());
        }
    }

private:
    const std::tuple<const TArgs&...> Args_;

    template <size_t... Indexes>
    void FormatAt(size_t index, TStringBuilderBase* builder, TStringBuf spec, std::index_sequence<Indexes...>) const
    {
        (void)((Indexes == index ? (TValueFormatter<TArgs>::Do(builder, std::get<Indexes>(Args_), spec), true) : false) || ...);
    }
};

template <class TArgFormatter>
void FormatImpl(TStringBuilderBase* builder, TStringBuf format, const TArgFormatter& argFormatter)
{
    size_t argIndex = 0;
    const char* current = format.data();
    const char* const end = current + format.size();
    for (;;) {
        const char* literalBegin = current;
        while (current != end && *current != '%') {
            ++current;
        }
        builder->AppendString(TStringBuf(literalBegin, current));
        if (current == end) {
            break;
        }

        ++current;
        if (current != end && *current == '%') {
            builder->AppendChar('%');
            ++current;
            continue;
        }

        const char* specBegin = current;
        bool singleQuotes = false;
        bool doubleQuotes = false;
        while (current != end) {
            char ch = *current++;
            if (ch == 'q') {
                singleQuotes = true;
            } else if (ch == 'Q') {
                doubleQuotes = true;
            } else if (IsConversionCharacter(ch)) {
                break;
            }
        }
        TStringBuf spec(specBegin, current);

        if (!spec.empty() && spec[0] == 'n') {
            continue;
        }

        if (singleQuotes) {
            builder->AppendChar('\'');
        }
        if (doubleQuotes) {
            builder->AppendChar('"');
        }
        argFormatter(argIndex++, builder, spec);
        if (singleQuotes) {
            builder->AppendChar('\'');
        }
        if (doubleQuotes) {
            builder->AppendChar('"');
        }
    }
}

} // namespace NDetail

template <class... TArgs>
void Format(TStringBuilderBase* builder, TStringBuf format, const TArgs&... args)
{
    NDetail::FormatImpl(builder, format, NDetail::TArgFormatterImpl<TArgs...>(args...));
}

template <size_t N, class... TArgs>
void Format(TStringBuilderBase* builder, const char (&format)[N], const TArgs&... args)
{
    Format(builder, TStringBuf(format, N - 1), args...);
}

template <class... TArgs>
TString Format(TStringBuf format, const TArgs&... args)
{
    TStringBuilder builder;
    Format(&builder, format, args...);
    return builder.Flush();
}

template <size_t N, class... TArgs>
TString Format(const char (&format)[N], const TArgs&... args)
{
    return Format(TStringBuf(format, N - 1), args...);
}

template <size_t N, class... TArgs>
void TStringBuilderBase::AppendFormat(const char (&format)[N], TArgs&&... args)
{
    Format(this, TStringBuf(format, N - 1), args...);
}

template <class... TArgs>
void TStringBuilderBase::AppendFormat(TStringBuf format, TArgs&&... args)
{
    Format(this, format, args...);
}

// One value rendered with `spec` into a fresh builder.
template <class T>
TString ToStringViaBuilder(const T& value, TStringBuf spec = TStringBuf("v"))
{
    TStringBuilder builder;
    TValueFormatter<T>::Do(&builder, value, spec);
    return builder.Flush();
}

////////////////////////////////////////////////////////////////////////////////

template <class T>
void FormatValue(TStringBuilderBase* builder, const std::optional<T>& value, TStringBuf spec)
{
    if (value) {
        TValueFormatter<T>::Do(builder, *value, spec);
    } else {
        builder->AppendString(TStringBuf("<null>"));
    }
}

template <class TRange, class TFormatter>
void FormatRange(TStringBuilderBase* builder, const TRange& range, const TFormatter& formatter, size_t limit)
{
    builder->AppendChar('[');
    size_t index = 0;
    for (const auto& item : range) {
        if (index > 0) {
            builder->AppendString(TStringBuf(", "));
        }
        if (index == limit) {
            builder->AppendString(TStringBuf("..."));
            break;
        }
        formatter(builder, item);
        ++index;
    }
    builder->AppendChar(']');
}

} // namespace NZR
