#pragma once

// File-system helpers of the framework: path joining and combining, the absolute
// directory part of a path, disk-space statistics and recursive directory creation.
// Free functions without shared state; GetDirectoryName reads the process-wide working
// directory at the moment of the call.
//
//   NFS::JoinPaths("a/", "/b");         // "a/b"
//   NFS::CombinePaths("/p", "/q");      // "/q": an absolute second path wins

#include <zr/zr/core/misc/error_code.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>

namespace NZR::NFS {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ERROR_ENUM(
    ((IOError)(19000)));

struct TDiskSpaceStatistics
{
    // Total size of the file system, in bytes.
    int64_t TotalSpace = 0;
    // Free bytes, including blocks reserved for the superuser.
    int64_t FreeSpace = 0;
    // Bytes available to an unprivileged user.
    int64_t AvailableSpace = 0;
};

// A path is absolute when it is non-empty and begins with '/'.

// The two paths joined with exactly one separator between them; an empty side gives
// the other side.
TString JoinPaths(TStringBuf path1, TStringBuf path2);

// `path2` itself when absolute, else JoinPaths(path1, path2).
TString CombinePaths(TStringBuf path1, TStringBuf path2);

// The directory part of `path` made absolute against the current working directory
// ("/" for an entry of the root). Throws when the working directory cannot be read.
TString GetDirectoryName(TStringBuf path);

// Statistics of the file system that holds `path`. Throws TErrorException
// "Failed to get disk space statistics for <path>" with the system error inside.
TDiskSpaceStatistics GetDiskSpaceStatistics(const TString& path);

// Creates `path` and its missing parents with the permission bits `mode`; an existing
// directory is fine. Throws TSystemError when `path` is not a directory afterwards.
void MakeDirRecursive(const TString& path, int mode = 0777);

} // namespace NZR::NFS
