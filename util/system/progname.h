#pragma once

// The program's short name: the file-name part of the executable's path, computed once
// per process. Thread-safe.

#include <util/generic/string.h>

const TString& GetProgramName();
