#pragma once

// The host name, read once per process on first use. Thread-safe.

#include <util/generic/string.h>

// Throws TSystemError "can not get host name" when the system does not tell.
const TString& HostName();
