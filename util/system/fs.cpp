#include "fs.h"

#include <util/memory/tempbuf.h>
#include <util/system/error.h>
#include <util/system/fstat.h>

#include <cstdio>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {
    // The parent directory of a path, as the folder helpers' path type gives it: "." and
    // empty components dropped, ".." folding the component before it, "." for a
    // one-component relative path, "/" for the root and its children.
    TString ParentPath(const TString& path) {
        if (path.empty()) {
            return TString();
        }
        const TStringBuf text(path);
        std::vector<TStringBuf> parts;
        const bool absolute = text[0] == '/';
        if (text != ".") {
            size_t start = 0;
            while (start <= text.size()) {
                size_t end = text.find('/', start);
                if (end == TStringBuf::npos) {
                    end = text.size();
                }
                const TStringBuf piece = text.substr(start, end - start);
                if (piece.empty() || piece == ".") {
                    // skipped
                } else if (piece == ".." && !parts.empty() && parts.back() != "..") {
                    parts.pop_back();
                } else {
                    parts.push_back(piece);
                }
                start = end + 1;
            }
        }
        if (!parts.empty()) {
            parts.pop_back();
        }
        if (parts.empty() && !absolute) {
            return TString(".");
        }
        TString result;
        if (absolute) {
            result.append('/');
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) {
                result.append('/');
            }
            result.append(parts[i]);
        }
        return result;
    }
}

bool NFs::Exists(const TString& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool NFs::Rename(const TString& from, const TString& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool NFs::MakeDirectory(const TString& path, EFilePermissions mode) {
    return mkdir(path.c_str(), static_cast<mode_t>(mode.ToBaseType())) == 0;
}

bool NFs::MakeDirectoryRecursive(const TString& path, EFilePermissions mode, bool mustCreate) {
    if (Exists(path) && TFileStat(path).IsDir()) {
        if (mustCreate) {
            kthrow TIoException() << "path " << path << " already exists"
                                  << " with cwd (" << CurrentWorkingDirectory() << ")";
        }
        return true;
    }

    const TString parent = ParentPath(path);
    // "." or "/" that is not there (a removed working directory): nothing to climb to.
    if (parent == path || parent.empty()) {
        return false;
    }
    if (!MakeDirectoryRecursive(parent, mode, false)) {
        return false;
    }
    if (!MakeDirectory(path, mode) && mustCreate) {
        kthrow TIoException() << "failed to create " << path << " with cwd (" << CurrentWorkingDirectory() << ")";
    }
    return TFileStat(path).IsDir();
}

TString NFs::CurrentWorkingDirectory() {
    TTempBuf buf;
    if (!getcwd(buf.Data(), buf.Size())) {
        throw TIoSystemError() << "failed to getcwd";
    }
    return TString(buf.Data());
}
