/*
 * Implements a JSON value as a tagged union: Type_ tells which member of Value_ is live. Strings
 * are built in place, while maps and arrays are heap objects owned by the value. Clear releases
 * whatever is held, MoveTo hands it over, and moving, swapping and changing type are built on
 * these two. Getters do not convert; on a type mismatch they return a zero, false or empty result.
 */
#include "json_value.h"

#include <cstring>
#include <new>
#include <utility>

namespace NJson {
namespace {
// The getters return references, so their fallbacks must outlive the call.
const TString EmptyString;
const TJsonValue::TMapType EmptyMap;
const TJsonValue::TArray EmptyArray;
}

const TJsonValue TJsonValue::UNDEFINED;

TJsonValue::TJsonValue() noexcept = default;

TJsonValue::TJsonValue(EJsonValueType type)
{
    SetType(type);
}

TJsonValue::TJsonValue(bool value) noexcept
    : Type_(EJsonValueType::Boolean)
{
    Value_.Boolean = value;
}

TJsonValue::TJsonValue(int value) noexcept
    : Type_(EJsonValueType::Integer)
{
    Value_.Integer = value;
}

TJsonValue::TJsonValue(unsigned long value) noexcept
    : Type_(EJsonValueType::UInteger)
{
    Value_.UInteger = value;
}

TJsonValue::TJsonValue(TString value) noexcept
    : Type_(EJsonValueType::String)
{
    // Placement new, because the union holds no live TString yet that could be assigned to.
    new (&Value_.String) TString(std::move(value));
}

TJsonValue::TJsonValue(const char* value)
    : TJsonValue(TString(value))
{
}

TJsonValue::TJsonValue(TJsonValue&& other) noexcept
{
    other.MoveTo(*this);
}

TJsonValue::~TJsonValue()
{
    Clear();
}

TJsonValue& TJsonValue::operator=(TJsonValue&& other) noexcept
{
    if (this != &other) {
        // Taking the new content out first keeps v = std::move(v["a"]) sound: the old map, which
        // contains the source, dies with tmp only after the swap.
        TJsonValue tmp(std::move(other));
        tmp.Swap(*this);
    }
    return *this;
}

TJsonValue& TJsonValue::SetType(EJsonValueType type)
{
    // An unchanged type keeps its content, which lets operator[] and AppendValue call this every
    // time.
    if (Type_ == type) {
        return *this;
    }
    Clear();
    switch (type) {
        case EJsonValueType::String:
            new (&Value_.String) TString();
            break;
        case EJsonValueType::Map:
            Value_.Map = new TMapType();
            break;
        case EJsonValueType::Array:
            Value_.Array = new TArray();
            break;
        default:
            // Scalars need no construction; they start from the zero that Clear stored.
            break;
    }
    // Set last: if an allocation above throws, the value stays Undefined and owns nothing.
    Type_ = type;
    return *this;
}

TJsonValue& TJsonValue::Clear() noexcept
{
    switch (Type_) {
        case EJsonValueType::String:
            Value_.String.~TString();
            break;
        case EJsonValueType::Map:
            delete Value_.Map;
            break;
        case EJsonValueType::Array:
            delete Value_.Array;
            break;
        default:
            break;
    }
    Value_.UInteger = 0;
    Type_ = EJsonValueType::Undefined;
    return *this;
}

TJsonValue& TJsonValue::operator[](const TStringBuf& key)
{
    // Any other type is discarded here: indexing an Integer 5 with "a" drops the 5 and leaves a
    // map with that one key.
    SetType(EJsonValueType::Map);
    return (*Value_.Map)[TString(key)];
}

TJsonValue& TJsonValue::AppendValue(TJsonValue&& value)
{
    SetType(EJsonValueType::Array);
    Value_.Array->emplace_back(std::move(value));
    return Value_.Array->back();
}

void TJsonValue::Swap(TJsonValue& other) noexcept
{
    if (this == &other) {
        return;
    }
    TJsonValue tmp;
    MoveTo(tmp);
    other.MoveTo(*this);
    tmp.MoveTo(other);
}

// The target must own nothing, as it is overwritten without Clear and a map in it would leak.
// Swap's order ensures this: each move fills a value that is fresh or was just emptied.
void TJsonValue::MoveTo(TJsonValue& to) noexcept
{
    if (Type_ == EJsonValueType::String) {
        new (&to.Value_.String) TString(std::move(Value_.String));
        Value_.String.~TString();
    } else {
        // Copies the bits of a number or of a Map or Array pointer alike; zeroing the source below
        // leaves one owner.
        to.Value_.UInteger = Value_.UInteger;
    }
    to.Type_ = Type_;
    Value_.UInteger = 0;
    Type_ = EJsonValueType::Undefined;
}

bool TJsonValue::GetBoolean() const noexcept
{
    return Type_ == EJsonValueType::Boolean ? Value_.Boolean : false;
}

int64_t TJsonValue::GetInteger() const noexcept
{
    return Type_ == EJsonValueType::Integer ? Value_.Integer : 0;
}

uint64_t TJsonValue::GetUInteger() const noexcept
{
    // Signedness matters: a value built from int 7 is an Integer, so this returns 0 for it.
    return Type_ == EJsonValueType::UInteger ? Value_.UInteger : 0;
}

const TString& TJsonValue::GetString() const noexcept
{
    return Type_ == EJsonValueType::String ? Value_.String : EmptyString;
}

const TJsonValue::TMapType& TJsonValue::GetMap() const noexcept
{
    return Type_ == EJsonValueType::Map ? *Value_.Map : EmptyMap;
}

const TJsonValue::TArray& TJsonValue::GetArray() const noexcept
{
    return Type_ == EJsonValueType::Array ? *Value_.Array : EmptyArray;
}

const TJsonValue* TJsonValue::FindValue(TStringBuf key) const noexcept
{
    // Unlike operator[], a lookup neither changes the type nor inserts the key; null means not a
    // map or no such key.
    if (Type_ != EJsonValueType::Map) {
        return nullptr;
    }
    auto it = Value_.Map->find(TString(key));
    return it == Value_.Map->end() ? nullptr : &it->second;
}
}
