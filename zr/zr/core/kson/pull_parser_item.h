#pragma once

// TKsonItem: one item handed out by the KSON pull parser (a begin or end of a map, list
// or attribute map, a scalar, an entity, or the end of the input) with its payload.
// EKsonItemType: the item kinds. Items are small copyable values; a string item only
// views bytes owned by the parser and is valid until the parser reads again.

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/string/enum.h>

#include <util/generic/strbuf.h>

#include <cstdint>
#include <cstring>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM_WITH_UNDERLYING_TYPE(EKsonItemType, uint8_t,
    (EndOfStream)(BeginMap)(EndMap)(BeginAttributes)(EndAttributes)(BeginList)(EndList)(EntityValue)(BooleanValue)(Int64Value)(Uint64Value)(DoubleValue)(StringValue));

////////////////////////////////////////////////////////////////////////////////

class TKsonItem
{
public:
    TKsonItem() noexcept
    {
        ::memset(&Data_, 0, sizeof(Data_));
    }

    static TKsonItem Simple(EKsonItemType type) noexcept
    {
        TKsonItem result;
        result.Type_ = type;
        return result;
    }

    static TKsonItem Boolean(bool value) noexcept
    {
        TKsonItem result;
        result.Type_ = EKsonItemType::BooleanValue;
        result.Data_.Boolean = value;
        return result;
    }

    static TKsonItem Int64(int64_t value) noexcept
    {
        TKsonItem result;
        result.Type_ = EKsonItemType::Int64Value;
        result.Data_.Int64 = value;
        return result;
    }

    static TKsonItem Uint64(uint64_t value) noexcept
    {
        TKsonItem result;
        result.Type_ = EKsonItemType::Uint64Value;
        result.Data_.Uint64 = value;
        return result;
    }

    static TKsonItem Double(double value) noexcept
    {
        TKsonItem result;
        result.Type_ = EKsonItemType::DoubleValue;
        result.Data_.Double = value;
        return result;
    }

    // The caller guarantees that the length fits in 32 bits.
    static TKsonItem String(const char* data, uint32_t length) noexcept
    {
        TKsonItem result;
        result.Type_ = EKsonItemType::StringValue;
        result.Data_.String.Ptr = data;
        result.Data_.String.Length = length;
        return result;
    }

    EKsonItemType GetType() const noexcept
    {
        return Type_;
    }

    bool UncheckedAsBoolean() const
    {
        ZR_ASSERT(GetType() == EKsonItemType::BooleanValue);
        return Data_.Boolean;
    }

    int64_t UncheckedAsInt64() const
    {
        ZR_ASSERT(GetType() == EKsonItemType::Int64Value);
        return Data_.Int64;
    }

    uint64_t UncheckedAsUint64() const
    {
        ZR_ASSERT(GetType() == EKsonItemType::Uint64Value);
        return Data_.Uint64;
    }

    double UncheckedAsDouble() const
    {
        ZR_ASSERT(GetType() == EKsonItemType::DoubleValue);
        return Data_.Double;
    }

    TStringBuf UncheckedAsString() const
    {
        ZR_ASSERT(GetType() == EKsonItemType::StringValue);
        return TStringBuf(Data_.String.Ptr, Data_.String.Length);
    }

    bool IsEndOfStream() const noexcept
    {
        return Type_ == EKsonItemType::EndOfStream;
    }

private:
    union TData
    {
        bool Boolean;
        int64_t Int64;
        uint64_t Uint64;
        double Double;
        struct
        {
            const char* Ptr;
            uint32_t Length;
        } String;
    };

    TData Data_;
    EKsonItemType Type_ = EKsonItemType::EndOfStream;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
