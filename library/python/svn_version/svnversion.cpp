/*
 * Serves the build facts as C functions over constants that a generated C unit defines. The single
 * values are handed back as they are, while the information block is joined from its parts on the
 * first call and then kept. Returned texts belong to this unit, and callers must not free them.
 */
#include <library/python/svn_version/svnversion.h>

#include <string>

// Constants of the generated unit __vcs_version__.c.
extern "C" {
// Arrays, not pointers: the address of an array is a constant expression, which the constexpr
// layout below needs, whereas the value of an extern pointer would not be one.
extern const char KVcsBranch[];
extern const char KVcsHash[];
extern const char KVcsAuthor[];
extern const char KVcsSummary[];
extern const char KVcsBuildUser[];
extern const char KVcsSourceRoot[];
extern const char KVcsBuildRoot[];
extern const char KVcsBuildHost[];
extern const char KVcsBuildHostInfo[];
extern const char KVcsBuildDate[];
extern const char KVcsTag[];
extern const int KVcsLastChangeNum;
extern const int KVcsPatchNumber;
}

namespace {

// Lines separated by a line feed; the last line is four blanks without one.
constexpr const char* ProgramInfoLayout[] = {
    "Orv info:\n",
    "    Branch: ",
    KVcsBranch,
    "\n",
    "    Commit: ",
    KVcsHash,
    "\n",
    "    Author: ",
    KVcsAuthor,
    "\n",
    "    Summary: ",
    KVcsSummary,
    "\n",
    "\n",
    "Other info:\n",
    "    Build by: ",
    KVcsBuildUser,
    "\n",
    "    Top src dir: ",
    KVcsSourceRoot,
    "\n",
    "    Top build dir: ",
    KVcsBuildRoot,
    "\n",
    "    Hostname: ",
    KVcsBuildHost,
    "\n",
    "    Host information: \n",
    "        ",
    KVcsBuildHostInfo,
    "\n",
    "\n",
    "    ",
};

struct TProgramInfo
{
    std::string Text;

    TProgramInfo()
    {
        // Parts are joined with nothing between them, so the layout itself must carry each blank
        // and line feed: "    Branch: ", "trunk" and "\n" give "    Branch: trunk\n". An empty
        // constant leaves just its label on the line.
        for (const char* part : ProgramInfoLayout) {
            Text += part;
        }
    }
};

} // namespace

extern "C" const char* GetProgramSvnVersion(void)
{
    // Built once, on first use; the initialisation of a function-local static is thread-safe.
    static const TProgramInfo info;
    return info.Text.c_str();
}

extern "C" int GetTorvaneLastChangeNum(void)
{
    return KVcsLastChangeNum;
}

extern "C" int GetProgramSvnRevision(void)
{
    return -1;
}

extern "C" const char* GetProgramHash(void)
{
    return KVcsHash;
}

extern "C" const char* GetProgramCommitId(void)
{
    // The very same pointer as the hash, not merely an equal text.
    return GetProgramHash();
}

extern "C" const char* GetProgramBuildUser(void)
{
    return KVcsBuildUser;
}

extern "C" const char* GetProgramBuildHost(void)
{
    return KVcsBuildHost;
}

extern "C" const char* GetProgramBuildDate(void)
{
    return KVcsBuildDate;
}

extern "C" const char* GetVCS(void)
{
    return "orv";
}

extern "C" const char* GetBranch(void)
{
    return KVcsBranch;
}

extern "C" int GetTorvanePatchNumber(void)
{
    return KVcsPatchNumber;
}

extern "C" const char* GetTag(void)
{
    return KVcsTag;
}
