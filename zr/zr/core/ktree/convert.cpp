/*
 * Turns KSON strings into scalars, string lists and attribute dictionaries. Integers and strings
 * are read with a tokenizer: SkipAttributes steps over a leading attribute map, and the type of
 * the token it returns decides between a result and an error. Booleans, times, GUIDs and string
 * lists go through ConvertByCursor, which runs the pull parser and requires the input to end after
 * one value. Dictionaries are filled by streaming the value into a consumer. No state is kept
 * between calls.
 */
#include "convert.h"
#include "attribute_consumer.h"
#include "attributes.h"
#include "serialize.h"

#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/pull_parser_deserialize.h>
#include <zr/zr/core/kson/tokenizer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>

#include <utility>

namespace NZR::NKTree {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

EKsonType GetKsonType(const TKsonString& value)
{
    return value.GetType();
}

EKsonType GetKsonType(const TKsonStringBuf& value)
{
    return value.GetType();
}

IAttributeDictionaryPtr ConvertToAttributes(const TKsonString& value)
{
    auto attributes = CreateEphemeralAttributes();
    // The consumer gets a raw pointer; `attributes` holds the reference that keeps the dictionary
    // alive while it is being filled.
    TAttributeConsumer consumer(attributes.Get());
    Serialize(value, &consumer);
    return attributes;
}

////////////////////////////////////////////////////////////////////////////////

const TToken& SkipAttributes(TTokenizer* tokenizer)
{
    // Counts open braces and angle brackets together. Tokens are passed over while it is above
    // zero, so nested attributes such as "<a=<b=1>2>3" lead to 3.
    int depth = 0;
    while (true) {
        tokenizer->ParseNext();
        const auto& token = tokenizer->CurrentToken();
        switch (token.GetType()) {
            case ETokenType::LeftBrace:
            case ETokenType::LeftAngle:
                ++depth;
                continue;
            case ETokenType::RightBrace:
            case ETokenType::RightAngle:
                --depth;
                continue;
            case ETokenType::EndOfStream:
                // An unclosed map ends here; the caller sees a type mismatch.
                return token;
            default:
                // Square brackets are not counted: outside a map "[" is returned as the value's
                // first token, inside one it is passed over. The reference belongs to the
                // tokenizer, so it must be used before the tokenizer advances or is destroyed.
                if (depth == 0) {
                    return token;
                }
                continue;
        }
    }
}

namespace {

// Copies the whole KSON into the error, which can outlive the value being read.
[[noreturn]] void ThrowCannotParse(TStringBuf typeName, ETokenType actual, const TKsonString& value)
{
    THROW_ERROR_EXCEPTION("Cannot parse %Qv from %Qlv", typeName, actual)
        << TErrorAttribute("data", TString(value.AsStringBuf()));
}

// Accepts signed and unsigned tokens for either target, so "7u" reads as an int. `typeName` serves
// only the error messages.
template <class T>
T ConvertToInteger(const TKsonString& value, TStringBuf typeName)
{
    TTokenizer tokenizer(value.AsStringBuf());
    const auto& token = SkipAttributes(&tokenizer);
    switch (token.GetType()) {
        case ETokenType::Int64: {
            auto number = token.GetInt64Value();
            // std::in_range compares by mathematical value, so -1 is refused for uint64_t instead
            // of wrapping to a huge number, and 4294967296 is refused for int.
            if (!std::in_range<T>(number)) {
                THROW_ERROR_EXCEPTION("Value %v does not fit into %Qv", number, typeName);
            }
            return static_cast<T>(number);
        }
        case ETokenType::Uint64: {
            auto number = token.GetUint64Value();
            if (!std::in_range<T>(number)) {
                THROW_ERROR_EXCEPTION("Value %vu does not fit into %Qv", number, typeName);
            }
            return static_cast<T>(number);
        }
        default:
            ThrowCannotParse(typeName, token.GetType(), value);
    }
}

// Reads one whole value through the pull parser; the input must end after it.
template <class T>
T ConvertByCursor(const TKsonString& value)
{
    auto bytes = value.AsStringBuf();
    TMemoryInput input(bytes.data(), bytes.size());
    TKsonPullParser parser(&input, GetKsonType(value), /*nestingLevelLimit*/ 256);
    TKsonPullParserCursor cursor(&parser);
    // A fragment is read from its first item on, as a run of values.
    cursor.TryConsumeFragmentStart();
    T result{};
    Deserialize(result, &cursor);
    // Stops a run of values from being read as its first item: the list fragment "%true;%false"
    // yields true, then finds another boolean and throws.
    if (!cursor->IsEndOfStream()) {
        THROW_ERROR_EXCEPTION("Expected end of stream after parsing KSON, found %Qlv", cursor->GetType());
    }
    return result;
}

} // namespace

template <>
int ConvertTo<int>(const TKsonString& value)
{
    return ConvertToInteger<int>(value, "i32");
}

template <>
uint64_t ConvertTo<uint64_t>(const TKsonString& value)
{
    return ConvertToInteger<uint64_t>(value, "ui64");
}

template <>
bool ConvertTo<bool>(const TKsonString& value)
{
    return ConvertByCursor<bool>(value);
}

template <>
TString ConvertTo<TString>(const TKsonString& value)
{
    TTokenizer tokenizer(value.AsStringBuf());
    const auto& token = SkipAttributes(&tokenizer);
    if (token.GetType() != ETokenType::String) {
        ThrowCannotParse("string", token.GetType(), value);
    }
    // Makes an owning copy, because the token belongs to a tokenizer that is destroyed on return.
    return TString(token.GetStringValue());
}

template <>
TInstant ConvertTo<TInstant>(const TKsonString& value)
{
    return ConvertByCursor<TInstant>(value);
}

template <>
TGuid ConvertTo<TGuid>(const TKsonString& value)
{
    return ConvertByCursor<TGuid>(value);
}

template <>
std::vector<TString> ConvertTo<std::vector<TString>>(const TKsonString& value)
{
    return ConvertByCursor<std::vector<TString>>(value);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
