/*
 * Keeps the current position as a vector of keys and indices and renders it as a KPath on request.
 * Push and Pop must be paired by the caller, and IncreaseLastIndex changes the innermost index in
 * place. Misuse stops the process through ZR_VERIFY instead of throwing.
 */
#include "stack.h"
#include "helpers.h"

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/string/format.h>
#include <library/cpp/zr/string/string_builder.h>

#include <util/string/cast.h>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

void TKPathStack::Push(TString key)
{
    Items_.emplace_back(std::move(key));
}

void TKPathStack::Push(int index)
{
    Items_.emplace_back(index);
}

void TKPathStack::IncreaseLastIndex()
{
    // Emptiness is checked first because back() on an empty vector is undefined.
    ZR_VERIFY(!Items_.empty());
    ZR_VERIFY(std::holds_alternative<int>(Items_.back()));
    ++std::get<int>(Items_.back());
}

void TKPathStack::Pop()
{
    ZR_VERIFY(!Items_.empty());
    Items_.pop_back();
}

bool TKPathStack::IsEmpty() const
{
    return Items_.empty();
}

TString TKPathStack::GetPath() const
{
    if (Items_.empty()) {
        return {};
    }
    TStringBuilder builder;
    for (const auto& item : Items_) {
        builder.AppendChar('/');
        // Keys are escaped so that a slash inside one does not read as a separator: 2 then "k/"
        // gives "/2/k\/".
        if (const auto* key = std::get_if<TString>(&item)) {
            AppendKPathLiteral(&builder, *key);
        } else {
            builder.AppendFormat("%v", std::get<int>(item));
        }
    }
    return builder.Flush();
}

TString TKPathStack::GetHumanReadablePath() const
{
    auto path = GetPath();
    // A pushed item adds at least "/", even for an empty key, so an empty path means an empty
    // stack.
    return path.empty() ? TString("(root)") : path;
}

std::optional<TString> TKPathStack::TryGetStringifiedLastPathToken() const
{
    if (Items_.empty()) {
        return std::nullopt;
    }
    return ToString(Items_.back());
}

TString TKPathStack::ToString(const TItem& item)
{
    if (const auto* key = std::get_if<TString>(&item)) {
        return *key;
    }
    // The member ToString hides the global one in class scope, hence the leading "::".
    return ::ToString(std::get<int>(item));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath
