/*
 * Makes directories and finds the last component of a path.
 */
#include "dirut.h"

#include <util/system/error.h>
#include <util/system/fs.h>
#include <util/system/fstat.h>

#include <cstring>

void MakePathIfNotExist(const char* path, int mode)
{
    NFs::MakeDirectoryRecursive(path, NFs::EFilePermissions::FromBaseType(static_cast<unsigned int>(mode)), false);
    // The state of the file system decides: an existing directory passes, a regular file under
    // that name throws.
    if (!NFs::Exists(path) || !TFileStat(path).IsDir()) {
        kthrow TSystemError() << "failed to create directory " << path;
    }
}

const char* GetFileNameComponent(const char* path) noexcept
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
