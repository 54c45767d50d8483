#pragma once

// Facts about the build, stamped into the executable when it is built (see
// vcs_version.cmake): the source's version-control state and the build machine.
// Texts are NUL-terminated with static lifetime; all functions are thread-safe.

#ifdef __cplusplus
extern "C" {
#endif

// The multi-line build-information block ("Orv info:" ... "Other info:" ...).
const char* GetProgramSvnVersion(void);
// The monorepository's last change number when the build's source was taken.
int GetTorvaneLastChangeNum(void);
// The build's revision number; -1 when the version-control system has none.
int GetProgramSvnRevision(void);
// The commit hash of the build's source (40 hexadecimal digits).
const char* GetProgramHash(void);
// The same as GetProgramHash.
const char* GetProgramCommitId(void);
const char* GetProgramBuildUser(void);
const char* GetProgramBuildHost(void);
// UTC, YYYY-MM-DDTHH:MM:SS.ffffffZ.
const char* GetProgramBuildDate(void);
// "orv".
const char* GetVCS(void);
const char* GetBranch(void);
int GetTorvanePatchNumber(void);
// Empty when the build has no tag.
const char* GetTag(void);

#ifdef __cplusplus
}
#endif
