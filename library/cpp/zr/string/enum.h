#pragma once

// Framework enums and their text forms. An enum is declared with DEFINE_ENUM, which also
// generates its traits (TEnumTraits<E>: literals, values, type name, lookups):
//
//   DEFINE_ENUM(ECodec,
//       (None)                // 0
//       ((Lz4)(10))           // explicit value
//       (Zstd)                // 11
//   );
//
// Literals are CamelCase in the source and underscore case outside the program: FormatEnum
// writes "zstd", "%v" writes "Zstd" and "%lv" writes "zstd"; ParseEnum accepts only the
// canonical underscore case and proposes it when the text is not; TryEnumCast turns a
// number read from outside into an enum value. Declare at namespace scope. Everything here
// is stateless and thread-safe.

#include "format.h"

#include <library/cpp/zr/exception/exception.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <array>
#include <optional>
#include <type_traits>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// Traits of enums declared with DEFINE_ENUM; IsEnum is false for any other type.
template <class T>
struct TEnumTraits
{
    static constexpr bool IsEnum = false;
};

template <class T>
    requires std::is_enum_v<T> && requires { GetEnumTraitsImpl(T()); }
struct TEnumTraits<T>
    : public decltype(GetEnumTraitsImpl(T()))
{ };

////////////////////////////////////////////////////////////////////////////////

// foo_bar -> FooBar; abc_1 -> Abc_1 (an underscore before a word that starts with a
// digit survives); a leading underscore is dropped.
void UnderscoreCaseToCamelCase(TStringBuilderBase* builder, TStringBuf text);
TString UnderscoreCaseToCamelCase(TStringBuf text);

// FooBar -> foo_bar; XYZ -> x_y_z.
void CamelCaseToUnderscoreCase(TStringBuilderBase* builder, TStringBuf text);
TString CamelCaseToUnderscoreCase(TStringBuf text);

// The CamelCase literal for a canonical underscore-case text; throws TSimpleException
// "Enum value "..." is not in a proper underscore case; did you mean "..."?" otherwise.
TString DecodeEnumValue(TStringBuf text);

namespace NDetail {

[[noreturn]] void ThrowMalformedEnumValueException(TStringBuf typeName, TStringBuf text);
// TSimpleException "Error parsing <type> value <text quoted and escaped>".
[[noreturn]] void ThrowUnknownEnumLiteralException(TStringBuf typeName, TStringBuf text);

template <class T, size_t N>
const TStringBuf* FindLiteralByValue(
    const std::array<TStringBuf, N>& names,
    const std::array<T, N>& values,
    T value) noexcept
{
    for (size_t index = 0; index < N; ++index) {
        if (values[index] == value) {
            return &names[index];
        }
    }
    return nullptr;
}

template <class T, size_t N>
bool FindValueByLiteral(
    const std::array<TStringBuf, N>& names,
    const std::array<T, N>& values,
    TStringBuf literal,
    T* result) noexcept
{
    for (size_t index = 0; index < N; ++index) {
        if (names[index] == literal) {
            *result = values[index];
            return true;
        }
    }
    return false;
}

template <class T>
void FormatUnknownEnumValue(TStringBuilderBase* builder, TStringBuf typeName, T value)
{
    using TUnderlying = std::underlying_type_t<T>;
    using TPrintable = std::conditional_t<std::is_signed_v<TUnderlying>, long long, unsigned long long>;
    Format(builder, "%v(%v)", typeName, static_cast<TPrintable>(static_cast<TUnderlying>(value)));
}

} // namespace NDetail

// Narrows `value` to the underlying type of T (so only its low-order bits count) and,
// when the narrowed value is one of T's values (aliases included), stores it in *result
// and returns true; otherwise returns false and leaves *result alone.
template <class T, class TValue>
    requires TEnumTraits<T>::IsEnum && std::is_integral_v<TValue>
bool TryEnumCast(TValue value, T* result)
{
    auto narrowed = static_cast<T>(static_cast<std::underlying_type_t<T>>(value));
    if (!TEnumTraits<T>::FindLiteralByValue(narrowed)) {
        return false;
    }
    *result = narrowed;
    return true;
}

// Empty when the (canonical) text names no literal.
template <class T>
std::optional<T> TryParseEnum(TStringBuf text)
{
    auto literal = DecodeEnumValue(text);
    T result;
    if (TEnumTraits<T>::FindValueByLiteral(literal, &result)) {
        return result;
    }
    return std::nullopt;
}

// Throws TSimpleException "Error parsing <type> value "<text>"" when no literal matches.
template <class T>
T ParseEnum(TStringBuf text)
{
    if (auto result = TryParseEnum<T>(text)) {
        return *result;
    }
    NDetail::ThrowMalformedEnumValueException(TEnumTraits<T>::GetTypeName(), text);
}

// The literal (in underscore case when `lowerCase`); "<type>(<value>)" for a value
// without a literal.
template <class T>
void FormatEnum(TStringBuilderBase* builder, T value, bool lowerCase)
{
    if (const auto* literal = TEnumTraits<T>::FindLiteralByValue(value)) {
        if (lowerCase) {
            CamelCaseToUnderscoreCase(builder, *literal);
        } else {
            builder->AppendString(*literal);
        }
    } else {
        NDetail::FormatUnknownEnumValue(builder, TEnumTraits<T>::GetTypeName(), value);
    }
}

// The serialised form: underscore case.
template <class T>
TString FormatEnum(T value)
{
    TStringBuilder builder;
    FormatEnum(&builder, value, /*lowerCase*/ true);
    return builder.Flush();
}

// "%v" writes the literal as declared, "%lv" (q and Q flags aside) in underscore case.
template <class T>
    requires TEnumTraits<T>::IsEnum
struct TValueFormatter<T>
{
    static void Do(TStringBuilderBase* builder, T value, TStringBuf spec)
    {
        FormatEnum(builder, value, NDetail::HasLowerCaseFlag(spec));
    }
};

template <class T>
    requires TEnumTraits<T>::IsEnum
void FormatValue(TStringBuilderBase* builder, T value, TStringBuf spec)
{
    TValueFormatter<T>::Do(builder, value, spec);
}

} // namespace NZR

////////////////////////////////////////////////////////////////////////////////
// Preprocessor helpers of DEFINE_ENUM.

#define ZR_PP_CAT(a, b) ZR_PP_CAT_I(a, b)
#define ZR_PP_CAT_I(a, b) a##b
#define ZR_PP_STRINGIZE(x) ZR_PP_STRINGIZE_I(x)
#define ZR_PP_STRINGIZE_I(x) #x

// 1 when the argument starts with a parenthesised group, else 0.
#define ZR_PP_IS_PAREN(x) ZR_PP_IS_PAREN_CHECK(ZR_PP_IS_PAREN_PROBE x)
#define ZR_PP_IS_PAREN_PROBE(...) ~, 1,
#define ZR_PP_IS_PAREN_CHECK(...) ZR_PP_IS_PAREN_CHECK_N(__VA_ARGS__, 0, ~)
#define ZR_PP_IS_PAREN_CHECK_N(x, n, ...) n

#define ZR_PP_IIF(bit, t, f) ZR_PP_CAT(ZR_PP_IIF_, bit)(t, f)
#define ZR_PP_IIF_0(t, f) f
#define ZR_PP_IIF_1(t, f) t

// Head and second element of a two-element sequence (a)(b).
#define ZR_PP_FIRST(...) ZR_PP_FIRST_I(__VA_ARGS__)
#define ZR_PP_FIRST_I(x, ...) x
#define ZR_PP_SEQ_HEAD(seq) ZR_PP_FIRST(ZR_PP_SEQ_HEAD_I seq)
#define ZR_PP_SEQ_HEAD_I(x) x,
#define ZR_PP_SEQ_SECOND(seq) ZR_PP_SEQ_SECOND_II(ZR_PP_SEQ_EAT_I seq)
#define ZR_PP_SEQ_EAT_I(x)
#define ZR_PP_SEQ_SECOND_II(x) ZR_PP_DEPAREN_I x
#define ZR_PP_DEPAREN_I(...) __VA_ARGS__

// An enum item is either Name or (Name)(value).
#define ZR_DETAIL_ENUM_ITEM_NAME(item) ZR_PP_IIF(ZR_PP_IS_PAREN(item), ZR_PP_SEQ_HEAD, ZR_DETAIL_ENUM_ITEM_SELF)(item)
#define ZR_DETAIL_ENUM_ITEM_SELF(item) item

#define ZR_DETAIL_ENUM_DECL_ITEM(item) \
    ZR_PP_IIF(ZR_PP_IS_PAREN(item), ZR_DETAIL_ENUM_DECL_VALUED, ZR_DETAIL_ENUM_DECL_PLAIN) \
    (item)
#define ZR_DETAIL_ENUM_DECL_PLAIN(item) item,
#define ZR_DETAIL_ENUM_DECL_VALUED(item) ZR_PP_SEQ_HEAD(item) = ZR_PP_SEQ_SECOND(item),

#define ZR_DETAIL_ENUM_NAME_ITEM(item) ::TStringBuf(ZR_PP_STRINGIZE(ZR_DETAIL_ENUM_ITEM_NAME(item))),
#define ZR_DETAIL_ENUM_VALUE_ITEM(item) TType::ZR_DETAIL_ENUM_ITEM_NAME(item),
#define ZR_DETAIL_ENUM_COUNT_ITEM(item) +1

// 1 for the empty element that closes a sequence, 0 for Name or (Name)(value).
#define ZR_PP_EMPTY_PROBE(...) ()
#define ZR_DETAIL_ENUM_IS_END(item) \
    ZR_PP_IIF(ZR_PP_IS_PAREN(item), 0, ZR_PP_IS_PAREN(ZR_PP_EMPTY_PROBE item()))
#define ZR_PP_EAT(...)

// Applies one of the item macros above to every element of a sequence (a)(b)(c): the
// sequence is followed by an empty element (), and two macros call each other element by
// element until they meet it.
#define ZR_DETAIL_ENUM_DECL_A(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_DECL_A_STEP)(x)
#define ZR_DETAIL_ENUM_DECL_B(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_DECL_B_STEP)(x)
#define ZR_DETAIL_ENUM_DECL_A_STEP(x) ZR_DETAIL_ENUM_DECL_ITEM(x) ZR_DETAIL_ENUM_DECL_B
#define ZR_DETAIL_ENUM_DECL_B_STEP(x) ZR_DETAIL_ENUM_DECL_ITEM(x) ZR_DETAIL_ENUM_DECL_A
#define ZR_DETAIL_ENUM_NAME_A(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_NAME_A_STEP)(x)
#define ZR_DETAIL_ENUM_NAME_B(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_NAME_B_STEP)(x)
#define ZR_DETAIL_ENUM_NAME_A_STEP(x) ZR_DETAIL_ENUM_NAME_ITEM(x) ZR_DETAIL_ENUM_NAME_B
#define ZR_DETAIL_ENUM_NAME_B_STEP(x) ZR_DETAIL_ENUM_NAME_ITEM(x) ZR_DETAIL_ENUM_NAME_A
#define ZR_DETAIL_ENUM_VALUE_A(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_VALUE_A_STEP)(x)
#define ZR_DETAIL_ENUM_VALUE_B(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_VALUE_B_STEP)(x)
#define ZR_DETAIL_ENUM_VALUE_A_STEP(x) ZR_DETAIL_ENUM_VALUE_ITEM(x) ZR_DETAIL_ENUM_VALUE_B
#define ZR_DETAIL_ENUM_VALUE_B_STEP(x) ZR_DETAIL_ENUM_VALUE_ITEM(x) ZR_DETAIL_ENUM_VALUE_A
#define ZR_DETAIL_ENUM_COUNT_A(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_COUNT_A_STEP)(x)
#define ZR_DETAIL_ENUM_COUNT_B(x) ZR_PP_IIF(ZR_DETAIL_ENUM_IS_END(x), ZR_PP_EAT, ZR_DETAIL_ENUM_COUNT_B_STEP)(x)
#define ZR_DETAIL_ENUM_COUNT_A_STEP(x) ZR_DETAIL_ENUM_COUNT_ITEM(x) ZR_DETAIL_ENUM_COUNT_B
#define ZR_DETAIL_ENUM_COUNT_B_STEP(x) ZR_DETAIL_ENUM_COUNT_ITEM(x) ZR_DETAIL_ENUM_COUNT_A

#define ZR_DETAIL_ENUM_FOR_EACH(kind, seq) ZR_DETAIL_ENUM_##kind##_A seq()

////////////////////////////////////////////////////////////////////////////////

#define DEFINE_ENUM_WITH_UNDERLYING_TYPE(name, underlyingType, seq) \
    enum class name : underlyingType \
    { \
        ZR_DETAIL_ENUM_FOR_EACH(DECL, seq) \
    }; \
    struct TEnumTraitsImpl_##name \
    { \
        using TType = name; \
        using TUnderlying = underlyingType; \
        static constexpr bool IsEnum = true; \
        static constexpr size_t DomainSize = 0 ZR_DETAIL_ENUM_FOR_EACH(COUNT, seq); \
        static constexpr std::array<::TStringBuf, DomainSize> Names{{ZR_DETAIL_ENUM_FOR_EACH(NAME, seq)}}; \
        static constexpr std::array<TType, DomainSize> Values{{ZR_DETAIL_ENUM_FOR_EACH(VALUE, seq)}}; \
        static ::TStringBuf GetTypeName() \
        { \
            return ::TStringBuf(#name); \
        } \
        static const std::array<TType, DomainSize>& GetDomainValues() \
        { \
            return Values; \
        } \
        static const ::TStringBuf* FindLiteralByValue(TType value) \
        { \
            return ::NZR::NDetail::FindLiteralByValue(Names, Values, value); \
        } \
        static bool FindValueByLiteral(::TStringBuf literal, TType* result) \
        { \
            return ::NZR::NDetail::FindValueByLiteral(Names, Values, literal, result); \
        } \
        /* The value of a CamelCase literal, exactly as declared. */ \
        static TType FromString(::TStringBuf text) \
        { \
            TType result; \
            if (!FindValueByLiteral(text, &result)) { \
                ::NZR::NDetail::ThrowUnknownEnumLiteralException(GetTypeName(), text); \
            } \
            return result; \
        } \
        static ::TString ToString(TType value) \
        { \
            ::NZR::TStringBuilder builder; \
            ::NZR::FormatEnum(&builder, value, /*lowerCase*/ false); \
            return builder.Flush(); \
        } \
    }; \
    [[maybe_unused]] inline TEnumTraitsImpl_##name GetEnumTraitsImpl(name) \
    { \
        return {}; \
    }

#define DEFINE_ENUM(name, seq) DEFINE_ENUM_WITH_UNDERLYING_TYPE(name, int, seq)
