#pragma once

// Messages of the lexer, reader and writers: the parts printed one after another
// (strings as they are, numbers in decimal, event kinds by name).

#include <library/cpp/kson_pull/exceptions.h>

#include <util/generic/string_builder.h>

namespace NKsonPull::NDetail {

template <class... TParts>
TString format_string(const TParts&... parts)
{
    NPrivateStringBuilder::TStringBuilder builder;
    ((builder << parts), ...);
    return TString(std::move(static_cast<TString&>(builder)));
}

template <class... TParts>
[[noreturn]] void fail(const TPositionInfo& position, const TParts&... parts)
{
    throw NException::TBadInput(format_string(parts...), position);
}

} // namespace NKsonPull::NDetail
