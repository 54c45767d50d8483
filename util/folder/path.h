#pragma once

// TFsPath: an immutable file-system path. It keeps its text and, once first needed, the
// split of the text into components (Unix rules, see pathsplit.h), shared by copies.
//
//   TFsPath("/a/b/").Parent()   // "/a"
//   TFsPath("a").Parent()       // "."
//
// One TFsPath object is used by one thread at a time (the split is cached without a
// lock); copies may live in different threads.

#include <util/folder/pathsplit.h>
#include <util/generic/ptr.h>
#include <util/generic/refcount.h>
#include <util/generic/string.h>

class TFsPath
{
public:
    struct TSplit : public TAtomicRefCount<TSplit>
        , public TPathSplitUnix
    {
        TSplit(const TStringBuf path)
            : TPathSplitUnix(path)
        {
        }
    };

    // The empty, undefined path.
    TFsPath();
    // Copies the string; no check is made.
    TFsPath(const char* path);
    // Copies the text; a NUL byte in it is a fatal failure.
    TFsPath(const TString& path);

    TFsPath(const TFsPath&) = default;
    TFsPath(TFsPath&&) noexcept = default;
    TFsPath& operator=(const TFsPath&) = default;
    TFsPath& operator=(TFsPath&&) noexcept = default;
    ~TFsPath();

    bool IsDefined() const noexcept
    {
        return !Path_.empty();
    }

    operator const TString&() const noexcept
    {
        return Path_;
    }

    // The split of the text, built on first use.
    const TSplit& GetSplit() const;

    // The path without its last component: "." for a relative path with one component
    // (or none), "/" for the root, "" for an undefined path.
    TFsPath Parent() const;

private:
    void InitSplit() const;

    TString Path_;
    mutable TIntrusivePtr<TSplit> Split_;
};
