// The exit sequence that zr_shutdown_lib ties to the end of the interpreter, watched in
// a process of its own that starts an interpreter (Debian's standard library from disk),
// registers the module twice and ends.

#include "shutdown.h"

#include <zr/zr/core/misc/shutdown.h>

#include <Python.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace NZR::NPython {
namespace {

// Appends the line to the descriptor; usable after the interpreter has gone.
TCallback<void()> WriteLine(int fd, std::string line)
{
    return Bind([fd, line = std::move(line) + "\n"] {
        [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    });
}

TEST(TShutdownModuleDeathTest, ExitRunsEachStepOnceInOrder)
{
    // The child (the binary run again from the start of the test) finds the parent's file
    // named in the environment.
    constexpr const char* PathVariable = "ZR_SHUTDOWN_TEST_FILE";
    std::string path;
    if (::testing::internal::InDeathTestChild()) {
        path = ::getenv(PathVariable);
    } else {
        path = ::testing::TempDir() + "zr_shutdown_order_" + std::to_string(::getpid());
        ::setenv(PathVariable, path.c_str(), 1);
    }

    EXPECT_EXIT({
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Py_InitializeEx(0);
        // An object that the interpreter's finalisation destroys.
        auto script = "import os\n"
                      "class Marker:\n"
                      "    def __del__(self, write=os.write):\n"
                      "        write(" +
            std::to_string(fd) + ", b'finalisation\\n')\n"
                                 "marker = Marker()\n";
        if (PyRun_SimpleString(script.c_str()) != 0) {
            std::exit(2);
        }

        // A second registration, as by a second import, adds nothing.
        RegisterShutdown();
        RegisterShutdown();

        BeforeFinalizeShutdownCallbacks[7] = WriteLine(fd, "before finalisation 7");
        BeforeFinalizeShutdownCallbacks[2] = WriteLine(fd, "before finalisation 2");
        AfterFinalizeShutdownCallbacks[9] = WriteLine(fd, "after finalisation 9");
        AfterFinalizeShutdownCallbacks[0] = WriteLine(fd, "after finalisation 0");
        AfterShutdownCallbacks[4] = WriteLine(fd, "after shutdown 4");
        static auto cookie = RegisterShutdownCallback("Marker", WriteLine(fd, "framework shutdown"));

        if (Py_FinalizeEx() != 0) {
            std::exit(3);
        }
        // The process's own exit asks for the framework's shutdown again.
        std::exit(0);
    },
        ::testing::ExitedWithCode(0), "");

    std::ifstream input(path);
    std::stringstream text;
    text << input.rdbuf();
    EXPECT_EQ(text.str(),
        "before finalisation 2\n"
        "before finalisation 7\n"
        "finalisation\n"
        "after finalisation 0\n"
        "after finalisation 9\n"
        "framework shutdown\n"
        "after shutdown 4\n");
    ::unlink(path.c_str());
    ::unsetenv(PathVariable);
}

} // namespace
} // namespace NZR::NPython
