#pragma once

// The path of the running executable, found once per process (from /proc/self/exe)
// and kept until exit. Thread-safe.

#include <util/generic/string.h>

// Throws kexception "GetExecPathImpl() failed" when the system does not tell.
const TString& GetExecPath();
