/*
 * Holds one value as a kind tag plus a union. The constructor picked by the argument's type sets
 * both together, and an accessor checks the tag before it reads the matching union member. Nothing
 * converts between kinds, and string bytes stay with their owner, who must keep them alive as long
 * as the scalar is read.
 */
#pragma once

// TScalar: one KSON scalar value (entity, boolean, signed or unsigned 64-bit
// integer, double, or a byte string held as a view it does not own). The
// accessors check the kind with K_ASSERT: callers test Type() first.

#include <util/generic/strbuf.h>
#include <util/stream/output.h>
#include <util/system/kassert.h>

#include <cstdint>

namespace NKsonPull {

enum class EScalarType
{
    Entity = 0,
    Boolean = 1,
    Int64 = 2,
    UInt64 = 3,
    Float64 = 4,
    String = 5,
};

class TScalar
{
public:
    constexpr TScalar() noexcept
        : Type_(EScalarType::Entity)
        , Value_{}
    {
    }

    constexpr TScalar(bool value) noexcept
        : Type_(EScalarType::Boolean)
    {
        Value_.AsBoolean = value;
    }

    // A plain int converts equally well to several of these constructors and does not compile, so
    // callers state the width, as in int64_t{1}.
    constexpr TScalar(int64_t value) noexcept
        : Type_(EScalarType::Int64)
    {
        Value_.AsInt64 = value;
    }

    constexpr TScalar(uint64_t value) noexcept
        : Type_(EScalarType::UInt64)
    {
        Value_.AsUInt64 = value;
    }

    constexpr TScalar(double value) noexcept
        : Type_(EScalarType::Float64)
    {
        Value_.AsFloat64 = value;
    }

    constexpr TScalar(TStringBuf value) noexcept
        : Type_(EScalarType::String)
    {
        Value_.AsString = {value.data(), value.size()};
    }

    EScalarType Type() const noexcept
    {
        return Type_;
    }

    bool AsBoolean() const noexcept
    {
        K_ASSERT(Type_ == EScalarType::Boolean);
        return Value_.AsBoolean;
    }

    int64_t AsInt64() const noexcept
    {
        K_ASSERT(Type_ == EScalarType::Int64);
        return Value_.AsInt64;
    }

    uint64_t AsUInt64() const noexcept
    {
        K_ASSERT(Type_ == EScalarType::UInt64);
        return Value_.AsUInt64;
    }

    // An integer scalar is not widened: for Int64 1 this assertion fails, and the caller has to
    // use AsInt64().
    double AsFloat64() const noexcept
    {
        K_ASSERT(Type_ == EScalarType::Float64);
        return Value_.AsFloat64;
    }

    TStringBuf AsString() const noexcept
    {
        K_ASSERT(Type_ == EScalarType::String);
        return TStringBuf(Value_.AsString.Data, Value_.AsString.Size);
    }

private:
    // A plain pointer and size without constructors, so the union needs no constructor or
    // destructor of its own.
    struct TStringView
    {
        const char* Data;
        size_t Size;
    };

    union TScalarValue
    {
        bool AsBoolean;
        int64_t AsInt64;
        uint64_t AsUInt64;
        double AsFloat64;
        TStringView AsString;
    };

    // Names the union member that is live. The two fields must change together, or an accessor
    // would read the wrong member.
    EScalarType Type_;
    TScalarValue Value_;
};

} // namespace NKsonPull

// "(Int64 42)", "(String \"x\")", "(Entity)".
template <>
void Out<NKsonPull::TScalar>(IOutputStream& out, const NKsonPull::TScalar& value);
template <>
void Out<NKsonPull::EScalarType>(IOutputStream& out, NKsonPull::EScalarType value);
