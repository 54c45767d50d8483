#pragma once

// Error codes of the framework: TErrorCode (one signed 32-bit code made from an int or a
// framework error enum) and the process-wide registry that keeps codes unique. Error enums
// are declared with DEFINE_ERROR_ENUM; every value registers itself before main, once per
// process however many units declare the enum. A collision ends the process at start-up.
// The registry is written only by static initialisers on the start-up thread: no locks.

#include <library/cpp/zr/string/enum.h>
#include <library/cpp/zr/string/format.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <functional>
#include <typeinfo>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

class TErrorCode
{
public:
    constexpr TErrorCode() noexcept = default;

    constexpr TErrorCode(int code) noexcept
        : Code_(code)
    { }

    template <class E>
        requires TEnumTraits<E>::IsEnum
    constexpr TErrorCode(E code) noexcept
        : Code_(static_cast<int>(code))
    { }

    constexpr operator int() const noexcept
    {
        return Code_;
    }

    template <class E>
        requires TEnumTraits<E>::IsEnum
    friend constexpr bool operator==(TErrorCode lhs, E rhs) noexcept
    {
        return lhs.Code_ == static_cast<int>(rhs);
    }


private:
    int Code_ = 0;
};

void FormatValue(TStringBuilderBase* builder, TErrorCode code, TStringBuf spec);

////////////////////////////////////////////////////////////////////////////////

class TErrorCodeRegistry
{
public:
    struct TErrorCodeInfo
    {
        TString Namespace;
        TString Name;
    };

    struct TErrorCodeRangeInfo
    {
        int From = 0;
        int To = 0;
        TString Namespace;
        std::function<TString(int code)> Formatter;

        bool Contains(int code) const noexcept;
        bool Intersects(const TErrorCodeRangeInfo& other) const noexcept;
        TErrorCodeInfo Get(int code) const;
    };

    static TErrorCodeRegistry* Get();

    void RegisterErrorCode(int code, const TErrorCodeInfo& info);
    void RegisterErrorCodeRange(int from, int to, TString namespace_, std::function<TString(int code)> formatter);
    void CheckCodesAgainstRanges() const;

    static TString ParseNamespace(const std::type_info& typeInfo);

    // For tests: the standalone code's info, if registered.
    const TErrorCodeInfo* FindStandaloneCode(int code) const;

private:
    THashMap<int, TErrorCodeInfo> CodeToInfo_;
    std::vector<TErrorCodeRangeInfo> ErrorCodeRanges_;
};

using TErrorCodeInfo = TErrorCodeRegistry::TErrorCodeInfo;
using TErrorCodeRangeInfo = TErrorCodeRegistry::TErrorCodeRangeInfo;

TString ToString(const TErrorCodeInfo& info);
TString ToString(const TErrorCodeRangeInfo& range);
void FormatValue(TStringBuilderBase* builder, const TErrorCodeInfo& info, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, const TErrorCodeRangeInfo& range, TStringBuf spec);

namespace NDetail {

template <class E>
std::nullptr_t RegisterErrorEnum()
{
    for (auto value : TEnumTraits<E>::GetDomainValues()) {
        auto* registry = TErrorCodeRegistry::Get();
        TErrorCodeInfo info{
            TErrorCodeRegistry::ParseNamespace(typeid(E)),
            TString(TEnumTraits<E>::ToString(value)),
        };
        registry->RegisterErrorCode(static_cast<int>(value), info);
    }
    return nullptr;
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

// Declares an error enum EErrorCode in the current namespace. The inline variable is one
// object for the whole program; its dynamic initialiser runs once, before main, in
// whichever unit initialises it first.
#define DEFINE_ERROR_ENUM(seq) \
    DEFINE_ENUM(EErrorCode, seq); \
    inline std::nullptr_t ErrorEnum_EErrorCode = ::NZR::NDetail::RegisterErrorEnum<EErrorCode>()

////////////////////////////////////////////////////////////////////////////////

namespace NZR {

DEFINE_ERROR_ENUM(
    ((OK)(0))((Generic)(1))((Canceled)(2))((Timeout)(3))((FutureCombinerFailure)(4))((FutureCombinerShortcut)(5)));

namespace NNet {

DEFINE_ERROR_ENUM(
    ((Aborted)(1500))((ResolveTimedOut)(1501)));

} // namespace NNet

} // namespace NZR
