/*
 * Wraps getenv and setenv, keeping an unset variable distinct from an empty one.
 */
#include "env.h"

#include <util/system/error.h>

#include <cerrno>
#include <cstdlib>

TString GetEnv(const TString& key, const TString& def)
{
    const char* value = getenv(key.c_str());
    return value ? TString(value) : def;
}

void SetEnv(const TString& key, const TString& value)
{
    if (setenv(key.c_str(), value.c_str(), 1) != 0) {
        // Copied first, since building the exception could change errno.
        const int error = errno;
        kthrow TSystemError() << "failed to SetEnv with error-code " << error;
    }
}
