#pragma once

// TKPathStack: the keys and list indices that lead to the current position while a
// converter walks a document, outermost first; names the position as a KPath. Used by
// one thread at a time.

#include <util/generic/string.h>

#include <optional>
#include <variant>
#include <vector>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

class TKPathStack
{
public:
    using TItem = std::variant<TString, int>;

    void Push(TString key);
    void Push(int index);
    //! The last item must be an index.
    void IncreaseLastIndex();
    void Pop();
    bool IsEmpty() const;

    //! "/a/3/b\/c"-like; empty for an empty stack.
    TString GetPath() const;
    //! GetPath(), or "(root)" for an empty stack.
    TString GetHumanReadablePath() const;
    std::optional<TString> TryGetStringifiedLastPathToken() const;

    //! A key unchanged (not escaped), an index in decimal.
    static TString ToString(const TItem& item);

private:
    std::vector<TItem> Items_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath
