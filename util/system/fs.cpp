/*
 * Wraps POSIX calls so that a zero result becomes true; on failure the cause stays in errno.
 * Recursive creation is built on these wrappers: it recurses towards the root until it meets a
 * directory that exists, then makes the missing levels on the way back.
 */
#include "fs.h"

#include <util/folder/path.h>
#include <util/memory/tempbuf.h>
#include <util/system/error.h>
#include <util/system/fstat.h>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

bool NFs::Exists(const TString& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool NFs::Rename(const TString& from, const TString& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

bool NFs::MakeDirectory(const TString& path, EFilePermissions mode)
{
    return mkdir(path.c_str(), static_cast<mode_t>(mode.ToBaseType())) == 0;
}

bool NFs::MakeDirectoryRecursive(const TString& path, EFilePermissions mode, bool mustCreate)
{
    if (Exists(path) && TFileStat(path).IsDir()) {
        if (mustCreate) {
            kthrow TIoException() << "path " << path << " already exists"
                                  << " with cwd (" << CurrentWorkingDirectory() << ")";
        }
        return true;
    }

    const TString parent = TFsPath(path).Parent();
    // "." or "/" that is not there (a removed working directory): nothing to climb to.
    if (parent == path || parent.empty()) {
        return false;
    }
    // Parents are made with mustCreate false: only the last component has to be new.
    if (!MakeDirectoryRecursive(parent, mode, false)) {
        return false;
    }
    if (!MakeDirectory(path, mode) && mustCreate) {
        kthrow TIoException() << "failed to create " << path << " with cwd (" << CurrentWorkingDirectory() << ")";
    }
    // Without mustCreate a failed mkdir also gets here, so a directory that another process made
    // meanwhile counts as success, while a plain file gives false.
    return TFileStat(path).IsDir();
}

TString NFs::CurrentWorkingDirectory()
{
    TTempBuf buf;
    if (!getcwd(buf.Data(), buf.Size())) {
        throw TIoSystemError() << "failed to getcwd";
    }
    return TString(buf.Data());
}
