#pragma once

// TFlags<Enum>: a set of bits of an enumeration, with the usual bitwise operators.
//
//   enum EOption { A = 1, B = 2 };
//   K_DECLARE_FLAGS(EOptions, EOption)
//   K_DECLARE_OPERATORS_FOR_FLAGS(EOptions)
//   EOptions o = A | B;   if (o & B) { ... }   o.ToBaseType() == 3
//
// A plain value type; no shared state.

#include <type_traits>

template <class Enum>
class TFlags
{
    static_assert(std::is_enum_v<Enum>, "TFlags takes an enumeration");

public:
    using TEnum = Enum;
    using TInt = std::underlying_type_t<Enum>;

    constexpr TFlags() noexcept = default;

    constexpr TFlags(Enum value) noexcept
        : Value_(static_cast<TInt>(value))
    {
    }

    static constexpr TFlags FromBaseType(TInt value) noexcept
    {
        TFlags r;
        r.Value_ = value;
        return r;
    }

    constexpr TInt ToBaseType() const noexcept
    {
        return Value_;
    }

    constexpr explicit operator bool() const noexcept
    {
        return Value_ != 0;
    }

    // All bits of flags are present.
    constexpr bool HasFlags(TFlags flags) const noexcept
    {
        return (Value_ & flags.Value_) == flags.Value_;
    }

    // Some bit of flags is present.
    constexpr bool HasAnyOfFlags(TFlags flags) const noexcept
    {
        return (Value_ & flags.Value_) != 0;
    }

    constexpr TFlags RemoveFlags(TFlags flags) const noexcept
    {
        return FromBaseType(Value_ & ~flags.Value_);
    }

    friend constexpr TFlags operator|(TFlags l, TFlags r) noexcept
    {
        return FromBaseType(l.Value_ | r.Value_);
    }

    friend constexpr TFlags operator&(TFlags l, TFlags r) noexcept
    {
        return FromBaseType(l.Value_ & r.Value_);
    }

    friend constexpr TFlags operator^(TFlags l, TFlags r) noexcept
    {
        return FromBaseType(l.Value_ ^ r.Value_);
    }

    constexpr TFlags operator~() const noexcept
    {
        return FromBaseType(~Value_);
    }

    constexpr TFlags& operator|=(TFlags r) noexcept
    {
        Value_ |= r.Value_;
        return *this;
    }

    constexpr TFlags& operator&=(TFlags r) noexcept
    {
        Value_ &= r.Value_;
        return *this;
    }

    friend constexpr bool operator==(TFlags l, TFlags r) noexcept = default;

private:
    TInt Value_ = 0;
};

#define K_DECLARE_FLAGS(FLAGS, ENUM) using FLAGS = ::TFlags<ENUM>;

// Makes `enum | enum` yield the flag set.
#define K_DECLARE_OPERATORS_FOR_FLAGS(FLAGS) \
    [[maybe_unused]] constexpr inline FLAGS operator|(FLAGS::TEnum l, FLAGS::TEnum r) noexcept \
    { \
        return FLAGS(l) | r; \
    } \
    [[maybe_unused]] constexpr inline FLAGS operator~(FLAGS::TEnum value) noexcept \
    { \
        return ~FLAGS(value); \
    }
