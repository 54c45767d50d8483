/*
 * Builds paths, caches their split on first use and derives the parent path from it.
 */
#include "path.h"

#include <util/system/kassert.h>

namespace {
void VerifyPath(const TString& path)
{
    K_VERIFY(!path.Contains('\0'), " wrong format of TFsPath");
}
}

TFsPath::TFsPath() = default;

TFsPath::TFsPath(const char* path)
    : Path_(path)
{
}

TFsPath::TFsPath(const TString& path)
    : Path_(path)
{
    VerifyPath(Path_);
}

TFsPath::~TFsPath() = default;

void TFsPath::InitSplit() const
{
    Split_ = TIntrusivePtr<TSplit>(new TSplit(Path_));
}

const TFsPath::TSplit& TFsPath::GetSplit() const
{
    if (!Split_) {
        InitSplit();
    }
    return *Split_;
}

TFsPath TFsPath::Parent() const
{
    if (!IsDefined()) {
        return TFsPath();
    }

    // A copy, because the cached split may be shared with other TFsPath objects and must not lose
    // a component.
    TSplit split = GetSplit();
    if (!split.empty()) {
        split.pop_back();
    }
    // "/a" ends up empty but absolute and gives "/"; "a" ends up empty and relative and falls
    // through to ".".
    if (!split.empty() || split.Absolute) {
        return TFsPath(split.Reconstruct());
    }
    return TFsPath(".");
}
