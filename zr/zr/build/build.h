#pragma once

// The framework's own build texts: the version string ("22.3.0-local-vqdebug~<commit>
// +<user>") and the RPC user agent, assembled from the program's build information.
// Each value is computed once; thread-safe.

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

namespace NZR {

// The version of this build, zero-terminated.
const char* GetVersion();

// The build host and build time, as recorded by the build.
const char* GetBuildHost();
const char* GetBuildTime();

TString GetVqHostName();
TString GetVqBuildDate();

// The build's commit hash (the program hash, or the commit id when that is empty).
TString GetCommitHash();

// "-1" (a build without a commit) becomes sixteen zeros; other texts are cut to 16
// characters.
TString TruncateCommitHash(TStringBuf hash);

TString CreateZRVersion(int major, int minor, int patch, TStringBuf branch);

namespace NDetail {

// The build facts the texts are made of; CurrentBuildInfo() reads this program's.
struct TBuildInfo
{
    int SvnRevision = -1;
    TString CommitHash;
    TString BuildUser;
    TString Branch;
};

TBuildInfo CurrentBuildInfo();

TString CreateZRVersion(int major, int minor, int patch, TStringBuf branch, const TBuildInfo& info);
TString BuildRpcUserAgent(const TBuildInfo& info, TStringBuf version);

} // namespace NDetail

} // namespace NZR
