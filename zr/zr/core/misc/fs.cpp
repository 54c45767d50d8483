/*
 * Joins and splits paths as plain text and wraps the system's disk-space query and directory
 * creation. GetDirectoryName relies on CombinePaths to make its input absolute, and CombinePaths
 * falls back to JoinPaths for a relative second path. Nothing is normalised: dots and repeated
 * slashes inside an input stay as they are.
 */
#include "fs.h"

#include <zr/zr/core/misc/error.h>

#include <util/folder/dirut.h>
#include <util/system/fs.h>

#include <cerrno>

#include <sys/statfs.h>

namespace NZR::NFS {

////////////////////////////////////////////////////////////////////////////////

namespace {

bool IsAbsolutePath(TStringBuf path)
{
    return !path.empty() && path[0] == '/';
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\0';
}

} // namespace

TString JoinPaths(TStringBuf path1, TStringBuf path2)
{
    if (path1.empty()) {
        return TString(path2);
    }
    if (path2.empty()) {
        return TString(path1);
    }

    // Both sides are non-empty here, so back() and front() are valid. "a" and "b" count 0 and get
    // a slash, "a/" and "b" count 1 and are appended as is, "a/" and "/b" count 2 and lose the
    // second slash.
    int separators = static_cast<int>(IsSeparator(path1.back())) + static_cast<int>(IsSeparator(path2.front()));
    TString result;
    result.reserve(path1.size() + path2.size() + 1);
    result.append(path1.data(), path1.size());
    switch (separators) {
        case 0:
            result.append('/');
            result.append(path2.data(), path2.size());
            break;
        case 1:
            result.append(path2.data(), path2.size());
            break;
        default:
            result.append(path2.data() + 1, path2.size() - 1);
            break;
    }
    return result;
}

TString CombinePaths(TStringBuf path1, TStringBuf path2)
{
    return IsAbsolutePath(path2) ? TString(path2) : JoinPaths(path1, path2);
}

TString GetDirectoryName(TStringBuf path)
{
    auto workingDirectory = NFs::CurrentWorkingDirectory();
    auto fullPath = CombinePaths(workingDirectory, path);
    auto slash = fullPath.rfind('/');
    // For "/a" the last slash is at 0, and cutting there would give an empty string instead of the
    // root. "/a/b/" is cut at its trailing slash and gives "/a/b".
    if (slash == 0) {
        return "/";
    }
    if (slash == TString::npos) {
        return fullPath;
    }
    return fullPath.substr(0, slash);
}

TDiskSpaceStatistics GetDiskSpaceStatistics(const TString& path)
{
    struct statfs fsData;
    if (::statfs(path.c_str(), &fsData) != 0) {
        // Saved at once, because building the exception may make calls that change errno.
        int error = errno;
        THROW_ERROR_EXCEPTION("Failed to get disk space statistics for %v", path)
            << TError::FromSystem(error);
    }

    // The counts are in blocks; widening both factors first makes the products 64-bit. 1000 blocks
    // of 4096 bytes give 4096000.
    auto blockSize = static_cast<int64_t>(fsData.f_bsize);
    return TDiskSpaceStatistics{
        .TotalSpace = static_cast<int64_t>(fsData.f_blocks) * blockSize,
        .FreeSpace = static_cast<int64_t>(fsData.f_bfree) * blockSize,
        .AvailableSpace = static_cast<int64_t>(fsData.f_bavail) * blockSize,
    };
}

void MakeDirRecursive(const TString& path, int mode)
{
    MakePathIfNotExist(path.c_str(), mode);
}

} // namespace NZR::NFS
