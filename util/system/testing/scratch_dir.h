#pragma once

// Test helper: a fresh, empty directory of the test's own (mode 0700) under $TMPDIR, or
// /tmp, removed with everything in it when the object goes. The path is resolved (no
// symbolic link in it), as getcwd() and realpath() would report it. Header-only, for tests;
// the Python tests' counterpart is the runner's `scratch_dir` fixture.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace NTesting {
class TScratchDir
{
public:
    // `prefix` starts the directory's name, to tell whose a directory left by a crash is.
    explicit TScratchDir(std::string_view prefix = "k_test")
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/";
        pattern.append(prefix).append(".XXXXXX");
        if (!::mkdtemp(pattern.data())) {
            throw std::system_error(errno, std::generic_category(), "cannot make a scratch directory " + pattern);
        }
        Path_ = std::filesystem::canonical(pattern).string();
    }

    ~TScratchDir()
    {
        std::error_code error;
        std::filesystem::remove_all(Path_, error);
    }

    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;

    const std::string& Path() const
    {
        return Path_;
    }

    // The path of `name` inside the directory (nothing is made).
    std::string File(std::string_view name) const
    {
        std::string path = Path_;
        path.append("/").append(name);
        return path;
    }

private:
    std::string Path_;
};
}
