/*
 * Copies one stat or lstat result into the fields. A failed call returns before the first
 * assignment, so the zeros stay and IsDir() is false.
 */
#include "fstat.h"

#include <sys/stat.h>

TFileStat::TFileStat(const TString& name, bool noFollow)
    : TFileStat(name.c_str(), noFollow)
{
}

TFileStat::TFileStat(const char* name, bool noFollow)
{
    struct stat st;
    const int r = noFollow ? lstat(name, &st) : stat(name, &st);
    if (r != 0) {
        return;
    }
    Mode = st.st_mode;
    Uid = st.st_uid;
    Gid = st.st_gid;
    LinkCount = st.st_nlink;
    Size = static_cast<uint64_t>(st.st_size);
    Inode = st.st_ino;
    AllocatedSize = static_cast<uint64_t>(st.st_blocks) * 512;
    AccessTime = st.st_atim.tv_sec;
    ModifyTime = st.st_mtim.tv_sec;
    ChangeTime = st.st_ctim.tv_sec;
}

bool TFileStat::IsDir() const noexcept
{
    // The type is a code, not a set of flags, so the masked value is compared whole.
    return (Mode & S_IFMT) == S_IFDIR;
}
