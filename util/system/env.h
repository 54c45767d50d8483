#pragma once

// Environment variables of the process. As thread-safe as the C library's getenv/setenv
// (no lock of their own): do not set variables while other threads read them.

#include <util/generic/string.h>

// The variable's value, or def when it is not set (a variable set to "" returns "").
TString GetEnv(const TString& key, const TString& def = TString());

// Sets or overwrites; throws TSystemError "failed to SetEnv with error-code N".
void SetEnv(const TString& key, const TString& value);
