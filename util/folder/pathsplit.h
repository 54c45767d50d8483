#pragma once

// A path split into components, with the Unix rules: separator "/", empty and "."
// components dropped, ".." folding away the component before it (never the root).
//
//   TPathSplitUnix split("a//b/./c/..");   // components a, b; not absolute
//   split.Reconstruct();                   // "a/b"
//
// The components are views into the split text, which must outlive the split. A plain
// value type: one thread at a time, copies are independent.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/generic/vector.h>

struct TPathSplitStore : public TVector<TStringBuf>
{
    // Written before the leading separator of an absolute path; always empty on Unix.
    TStringBuf Drive;
    bool Absolute = false;

    // Appends a component: "" and "." are ignored, ".." drops the last component unless
    // the list is empty or ends with "..".
    void AppendComponent(const TStringBuf comp);

protected:
    // The components joined with `separator`, after Drive and a separator when absolute.
    TString DoReconstruct(const TStringBuf separator) const;

    void DoAppendHint(size_t hint)
    {
        reserve(size() + hint);
    }
};

struct TPathSplitTraitsUnix : public TPathSplitStore
{
    static constexpr char MainPathSep = '/';

    TString Reconstruct() const
    {
        return DoReconstruct(TStringBuf("/"));
    }

    static constexpr bool IsPathSep(const char c) noexcept
    {
        return c == '/';
    }

    static constexpr bool IsAbsolutePath(const TStringBuf path) noexcept
    {
        return !path.empty() && IsPathSep(path[0]);
    }

protected:
    void DoParseFirstPart(const TStringBuf part);
    void DoParsePart(const TStringBuf part);
};

template <class TTraits>
class TPathSplitBase : public TTraits
{
public:
    TPathSplitBase() = default;

    TPathSplitBase(const TStringBuf part)
    {
        this->ParseFirstPart(part);
    }

    TPathSplitBase& ParseFirstPart(const TStringBuf part)
    {
        this->DoParseFirstPart(part);
        return *this;
    }

    // Appends the components of a further relative piece of path.
    TPathSplitBase& ParsePart(const TStringBuf part)
    {
        this->DoParsePart(part);
        return *this;
    }
};

using TPathSplitUnix = TPathSplitBase<TPathSplitTraitsUnix>;
