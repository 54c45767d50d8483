/*
 * Builds the version string and the RPC user agent out of the facts that the build recorded in the
 * program. The functions in NDetail that assemble texts take those facts as a TBuildInfo, so they
 * can be run with made-up values; the public functions pass in CurrentBuildInfo(). The getters
 * that return const char* keep their text in a function static. One user agent is computed during
 * static initialisation, so this path already runs before main.
 */
#include "build.h"

#include <library/cpp/zr/string/format.h>

#include <library/python/svn_version/svnversion.h>

namespace NZR {

namespace {

// Being constexpr, these values are ready before any dynamic initialiser runs, which the start-up
// call of GetVersion() at the end relies on.
constexpr int VersionMajor = 22;
constexpr int VersionMinor = 3;
constexpr int VersionPatch = 0;
constexpr TStringBuf VersionBranch = "local";
constexpr TStringBuf BuildKind = "debug";

// Turns a null text into an empty one, so that callers have a single case to test.
TString TextOrEmpty(const char* text)
{
    return text ? TString(text) : TString();
}

} // namespace

TString GetCommitHash()
{
    TString hash = TextOrEmpty(GetProgramHash());
    if (hash.empty()) {
        hash = TextOrEmpty(GetProgramCommitId());
    }
    return hash;
}

TString TruncateCommitHash(TStringBuf hash)
{
    if (hash == TStringBuf("-1")) {
        return TString(16, '0');
    }
    // Shorter texts come back whole: substr stops at the end, so "abc" stays "abc".
    return TString(hash.substr(0, 16));
}

namespace NDetail {

TBuildInfo CurrentBuildInfo()
{
    TBuildInfo info;
    info.SvnRevision = GetProgramSvnRevision();
    info.CommitHash = GetCommitHash();
    info.BuildUser = TextOrEmpty(GetProgramBuildUser());
    info.Branch = TextOrEmpty(GetBranch());
    return info;
}

TString CreateZRVersion(int major, int minor, int patch, TStringBuf branch, const TBuildInfo& info)
{
    TStringBuilder builder;
    builder.AppendFormat("%v.%v.%v", major, minor, patch);
    builder.AppendString("-");
    builder.AppendString(branch);
    builder.AppendString("-vq");
    builder.AppendString(BuildKind);

    builder.AppendString("~");
    // A positive revision wins over the hash: 12345 gives "r12345", while 0 and the default -1
    // both fall back to the truncated hash.
    if (info.SvnRevision > 0) {
        builder.AppendFormat("r%v", info.SvnRevision);
    } else {
        builder.AppendString(TruncateCommitHash(info.CommitHash));
    }

    TString user = info.BuildUser;
    if (user == TStringBuf("Unknown user")) {
        user = "brimfold";
    }
    // Builds by this user end at the revision or hash; for other users the name follows, as in
    // "~r12345+alice".
    if (user != TStringBuf("teamcity")) {
        builder.AppendString("+");
        builder.AppendString(user);
    }
    return builder.Flush();
}

TString BuildRpcUserAgent(const TBuildInfo& info, TStringBuf version)
{
    TStringBuilder builder;
    builder.AppendString("zr-cpp/");
    if (info.Branch == TStringBuf("trunk")) {
        // The revision identifies a trunk build, so neither the version nor the hash appears:
        // 12345 gives "zr-cpp/trunk~r12345".
        builder.AppendFormat("trunk~r%v", info.SvnRevision);
    } else if (TStringBuf(info.Branch).StartsWith("releases/zr")) {
        // On a release branch the caller's version is used unchanged, so it brings its own
        // revision or hash.
        builder.AppendString(version);
    } else {
        auto truncatedHash = TruncateCommitHash(info.CommitHash);
        // A build from a detached commit names the commit as its branch.
        TStringBuf branch = info.Branch == info.CommitHash ? TStringBuf("local") : TStringBuf(info.Branch);
        builder.AppendString(branch);
        builder.AppendString("~");
        builder.AppendString(truncatedHash);
    }
    return builder.Flush();
}

} // namespace NDetail

TString CreateZRVersion(int major, int minor, int patch, TStringBuf branch)
{
    return NDetail::CreateZRVersion(major, minor, patch, branch, NDetail::CurrentBuildInfo());
}

const char* GetVersion()
{
    // The static keeps the returned pointer valid after the call, and the language makes its first
    // initialisation safe between threads.
    static const TString Version = CreateZRVersion(VersionMajor, VersionMinor, VersionPatch, VersionBranch);
    return Version.c_str();
}

TString GetVqHostName()
{
    return TextOrEmpty(GetProgramBuildHost());
}

TString GetVqBuildDate()
{
    return TextOrEmpty(GetProgramBuildDate());
}

const char* GetBuildHost()
{
    // GetVqHostName() returns a new string on each call; the static gives the pointer something
    // lasting to point into.
    static const TString BuildHost = GetVqHostName();
    return BuildHost.c_str();
}

const char* GetBuildTime()
{
    static const TString BuildTime = GetVqBuildDate();
    return BuildTime.c_str();
}

namespace {

// Computed during start-up; no component reads it.
[[maybe_unused]] const TString CachedUserAgent = NDetail::BuildRpcUserAgent(NDetail::CurrentBuildInfo(), GetVersion());

} // namespace

} // namespace NZR
