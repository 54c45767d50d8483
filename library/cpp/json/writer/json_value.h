#pragma once

// NJson::TJsonValue: a dynamically typed JSON value that owns its content. Keyed
// access turns a value into a map, appending turns it into an array (a value of another
// type loses its content first); values are moved, never copied.
//
//   NJson::TJsonValue v;
//   v["LoggerType"] = NJson::TJsonValue(TString("file"));
//   v["SubLogger"].AppendValue(NJson::TJsonValue(NJson::EJsonValueType::Map))["LoggerType"] = ...;
//
// The read accessors (GetType, Has, the Get* family) serve readers of a built tree such
// as the log-backend creators' JSON description. One thread at a time.

#include <util/generic/hash.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <deque>

namespace NJson {
enum class EJsonValueType : int
{
    Undefined = 0,
    Null = 1,
    Boolean = 2,
    Integer = 3,
    Double = 4,
    String = 5,
    Map = 6,
    Array = 7,
    UInteger = 8,
};

class TJsonValue
{
public:
    using TMapType = THashMap<TString, TJsonValue>;
    using TArray = std::deque<TJsonValue>;

    TJsonValue() noexcept;
    // An empty value of the type: empty string, map or array, or zero.
    TJsonValue(EJsonValueType type);
    TJsonValue(bool value) noexcept;
    TJsonValue(int value) noexcept;
    TJsonValue(unsigned long value) noexcept;
    TJsonValue(TString value) noexcept;
    TJsonValue(const char* value);
    TJsonValue(TJsonValue&& other) noexcept;
    TJsonValue(const TJsonValue&) = delete;
    ~TJsonValue();

    TJsonValue& operator=(TJsonValue&& other) noexcept;
    TJsonValue& operator=(const TJsonValue&) = delete;

    // Same type: nothing changes. Otherwise Clear, then the type's empty content.
    TJsonValue& SetType(EJsonValueType type);
    // Frees the content (the whole subtree) and leaves an undefined value.
    TJsonValue& Clear() noexcept;
    // SetType(EJsonValueType::Map), then the entry for key (inserted undefined when absent).
    TJsonValue& operator[](const TStringBuf& key);
    // SetType(EJsonValueType::Array), then moves value to the end; returns the new element.
    TJsonValue& AppendValue(TJsonValue&& value);
    void Swap(TJsonValue& other) noexcept;

    EJsonValueType GetType() const noexcept
    {
        return Type_;
    }
    bool IsDefined() const noexcept
    {
        return Type_ != EJsonValueType::Undefined && Type_ != EJsonValueType::Null;
    }

    // Readers. Each returns the content when the value has that type, else an empty
    // default (false, 0, empty string, empty map or array).
    bool GetBoolean() const noexcept;
    int64_t GetInteger() const noexcept;
    uint64_t GetUInteger() const noexcept;
    const TString& GetString() const noexcept;
    const TMapType& GetMap() const noexcept;
    const TArray& GetArray() const noexcept;
    // The map entry for key, or null when the value is no map or has no such entry.
    const TJsonValue* FindValue(TStringBuf key) const noexcept;

    static const TJsonValue UNDEFINED;

private:
    // Moves this value's content into `to`, which must be undefined.
    void MoveTo(TJsonValue& to) noexcept;

    EJsonValueType Type_ = EJsonValueType::Undefined;
    union TValueUnion
    {
        bool Boolean;
        int64_t Integer;
        uint64_t UInteger;
        TString String;
        TMapType* Map;
        TArray* Array;

        TValueUnion() noexcept
            : UInteger(0)
        {
        }
        ~TValueUnion()
        {
        }
    } Value_;
};
}
