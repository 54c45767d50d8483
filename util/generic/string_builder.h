#pragma once

// NPrivateStringBuilder::TStringBuilder: builds a TString by streaming values into it.
//
//   TString s = TStringBuilder() << "n=" << 5;
//
// One thread at a time.

#include <util/generic/string.h>
#include <util/stream/str.h>

#include <utility>

namespace NPrivateStringBuilder {
class TStringBuilder : public TString
{
public:
    TStringBuilder()
        : Out(*this)
    {
    }

    TStringBuilder(TStringBuilder&& rhs) noexcept
        : TString(std::move(rhs))
        , Out(*this)
    {
    }

    TStringOutput Out;
};

template <class T>
static inline TStringBuilder& operator<<(TStringBuilder& builder, const T& t)
{
    builder.Out << t;
    return builder;
}

template <class T>
static inline TStringBuilder&& operator<<(TStringBuilder&& builder, const T& t)
{
    builder.Out << t;
    return std::move(builder);
}
}

using TStringBuilder = NPrivateStringBuilder::TStringBuilder;
