/*
 * Keeps the process-wide table of error codes and code ranges and ends the process when two
 * entries collide. A single code is checked against the stored codes only, while a new range is
 * compared with the stored ranges, added, and followed by a check of the whole code table against
 * the ranges. A code that lands in a stored range is therefore noticed at the next range
 * registration or explicit check. The formatting functions for entries supply the text of those
 * fatal messages.
 */
#include "error_code.h"

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/logging/logger.h>

#include <util/system/type_name.h>

#include <new>
#include <tuple>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Never destroyed: registrations run during static initialisation.
const NLogging::TLogger& GetLogger()
{
    static const auto* logger = new NLogging::TLogger("ErrorCode");
    return *logger;
}

} // namespace

void FormatValue(TStringBuilderBase* builder, TErrorCode code, TStringBuf spec)
{
    // The cast selects the integer overload; passing the code itself would pick this function
    // again and recurse without end.
    FormatValue(builder, static_cast<int>(code), spec);
}

////////////////////////////////////////////////////////////////////////////////

bool TErrorCodeRegistry::TErrorCodeRangeInfo::Contains(int code) const noexcept
{
    return From <= code && code <= To;
}

bool TErrorCodeRegistry::TErrorCodeRangeInfo::Intersects(const TErrorCodeRangeInfo& other) const noexcept
{
    // Both ends are inclusive, so ranges that share one code overlap: 10-20 and 20-30 give 20 <=
    // 20, while 10-20 and 21-30 fail on 21 <= 20.
    return std::max(From, other.From) <= std::min(To, other.To);
}

TErrorCodeInfo TErrorCodeRegistry::TErrorCodeRangeInfo::Get(int code) const
{
    // An empty formatter throws std::bad_function_call here; comparing or printing a range does
    // not need one.
    return {Namespace, Formatter(code)};
}

TErrorCodeRegistry* TErrorCodeRegistry::Get()
{
    // Never destroyed: valid whatever the order of static initialisers and destructors.
    alignas(TErrorCodeRegistry) static char storage[sizeof(TErrorCodeRegistry)] = {};
    static TErrorCodeRegistry* instance = new (storage) TErrorCodeRegistry();
    return instance;
}

void TErrorCodeRegistry::RegisterErrorCode(int code, const TErrorCodeInfo& info)
{
    auto [it, inserted] = CodeToInfo_.insert({code, info});
    if (inserted || code == 100) {
        // The bus and the RPC enums both declare 100 (TransportError): the first stays.
        return;
    }
    // The failed insert left the old entry in place, so the iterator gives the stored info. The
    // two infos are not compared: repeating an identical one is fatal too.
    ZR_LOG_FATAL(GetLogger(), "Duplicate error code (Code: %v, StoredCodeInfo: %v, NewCodeInfo: %v)",
        code,
        it->second,
        info);
}

void TErrorCodeRegistry::RegisterErrorCodeRange(int from, int to, TString namespace_, std::function<TString(int code)> formatter)
{
    ZR_VERIFY(from <= to);
    TErrorCodeRangeInfo newRange{from, to, std::move(namespace_), std::move(formatter)};
    // The new range is compared before it is stored, as it would otherwise intersect itself.
    for (const auto& range : ErrorCodeRanges_) {
        if (range.Intersects(newRange)) {
            ZR_LOG_FATAL(GetLogger(), "Intersecting error code ranges registered (FirstRange: %v, SecondRange: %v)",
                range,
                newRange);
        }
    }
    ErrorCodeRanges_.push_back(std::move(newRange));
    CheckCodesAgainstRanges();
}

void TErrorCodeRegistry::CheckCodesAgainstRanges() const
{
    for (const auto& [code, info] : CodeToInfo_) {
        for (const auto& range : ErrorCodeRanges_) {
            if (range.Contains(code)) {
                ZR_LOG_FATAL(GetLogger(), "Error code range contains another registered code "
                                          "(Range: %v, Code: %v, RangeCodeInfo: %v, StandaloneCodeInfo: %v)",
                    range,
                    code,
                    range.Get(code),
                    info);
            }
        }
    }
}

TString TErrorCodeRegistry::ParseNamespace(const std::type_info& typeInfo)
{
    // For NZR::NNet::EErrorCode the cut leaves "NZR::NNet::" and the result is "NZR::NNet"; an
    // enum in the global namespace gives an empty string.
    TString name = TypeName(typeInfo);
    // Cut at the first "EErrorCode": the text before it is the namespace with "::".
    auto position = TStringBuf(name).find("EErrorCode");
    ZR_VERIFY(position != TStringBuf::npos);
    TStringBuf candidate = TStringBuf(name).substr(0, position);
    if (candidate.empty()) {
        return {};
    }
    // Rejects a type whose name has other text right before EErrorCode, such as
    // NZR::TMyEErrorCode.
    ZR_VERIFY(candidate.EndsWith("::"));
    return TString(candidate.substr(0, candidate.size() - 2));
}

const TErrorCodeInfo* TErrorCodeRegistry::FindStandaloneCode(int code) const
{
    auto it = CodeToInfo_.find(code);
    // Ranges are not searched: a code covered only by a range gives null.
    return it == CodeToInfo_.end() ? nullptr : &it->second;
}

////////////////////////////////////////////////////////////////////////////////

TString ToString(const TErrorCodeInfo& info)
{
    if (info.Namespace.empty()) {
        return Format("EErrorCode::%v", info.Name);
    }
    return Format("%v::EErrorCode::%v", info.Namespace, info.Name);
}

TString ToString(const TErrorCodeRangeInfo& range)
{
    return Format("%v-%v", range.From, range.To);
}

void FormatValue(TStringBuilderBase* builder, const TErrorCodeInfo& info, TStringBuf /*spec*/)
{
    builder->AppendString(ToString(info));
}

void FormatValue(TStringBuilderBase* builder, const TErrorCodeRangeInfo& range, TStringBuf /*spec*/)
{
    builder->AppendString(ToString(range));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
