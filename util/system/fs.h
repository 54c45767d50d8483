#pragma once

// File-system helpers by path: existence, rename, directory creation, the current
// directory. Thread-safe as far as the file system is; the current directory is
// process-wide.
//
//   NFs::MakeDirectoryRecursive("out/logs/today", NFs::FP_COMMON_FILE);

#include <util/generic/flags.h>
#include <util/generic/string.h>

namespace NFs {
// Classic permission bits, passed to the system unchanged.
enum EFilePermission : unsigned int
{
    FP_ALL_EXEC = 01,
    FP_ALL_WRITE = 02,
    FP_ALL_READ = 04,
    FP_GROUP_EXEC = 010,
    FP_GROUP_WRITE = 020,
    FP_GROUP_READ = 040,
    FP_OWNER_EXEC = 0100,
    FP_OWNER_WRITE = 0200,
    FP_OWNER_READ = 0400,
    FP_COMMON_FILE = 0777,
    FP_SECRET_FILE = 0700,
    FP_NONSECRET_FILE = 0744,
};

K_DECLARE_FLAGS(EFilePermissions, EFilePermission)
K_DECLARE_OPERATORS_FOR_FLAGS(EFilePermissions)

bool Exists(const TString& path);
// Replaces an existing target.
bool Rename(const TString& from, const TString& to);
bool MakeDirectory(const TString& path, EFilePermissions mode = FP_COMMON_FILE);

// Creates path and its missing parents. True when path is a directory afterwards.
// An existing directory is fine unless mustCreate, which throws TIoException
// "path ... already exists"; with mustCreate a failed mkdir throws "failed to create ...".
bool MakeDirectoryRecursive(const TString& path, EFilePermissions mode, bool mustCreate);

inline bool MakeDirectoryRecursive(const TString& path, EFilePermissions mode = FP_COMMON_FILE)
{
    return MakeDirectoryRecursive(path, mode, false);
}

// Throws TIoSystemError "failed to getcwd".
TString CurrentWorkingDirectory();
}
