/*
 * Asks the system on each call and keeps no copy.
 */
#include "getpid.h"

#include <unistd.h>

int GetPID() noexcept
{
    return getpid();
}
