/*
 * Turns errno values into text and into exceptions that begin with it.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

int LastSystemError() noexcept
{
    return errno;
}

const char* LastSystemErrorText(int code) noexcept
{
    return strerror(code);
}

TSystemError::TSystemError(int status)
    : ErrorNumber(status)
{
    Append("(");
    Append(LastSystemErrorText(status));
    Append(") ");
}

// errno is read before the message is built.
TSystemError::TSystemError()
    : TSystemError(LastSystemError())
{
}
