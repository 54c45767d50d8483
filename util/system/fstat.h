#pragma once

// TFileStat: a file's metadata read by name. A failed lookup leaves every field 0 and
// throws nothing. A plain value type.

#include <util/generic/string.h>

#include <cstdint>

struct TFileStat
{
    uint32_t Mode = 0; // file type and permission bits
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint64_t LinkCount = 0;
    uint64_t Size = 0; // bytes
    uint64_t Inode = 0;
    uint64_t AllocatedSize = 0; // bytes: 512-byte blocks * 512
    int64_t AccessTime = 0; // whole seconds since the epoch
    int64_t ModifyTime = 0;
    int64_t ChangeTime = 0;

    TFileStat() noexcept = default;
    // With noFollow a symbolic link describes itself (lstat), else its target.
    explicit TFileStat(const TString& name, bool noFollow = false);
    explicit TFileStat(const char* name, bool noFollow = false);

    bool IsDir() const noexcept;
};
