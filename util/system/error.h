#pragma once

// System error numbers and the exceptions that carry them.
//
// TSystemError keeps an errno value and starts its message with "(" + strerror text + ") ":
//   kthrow TSystemError() << "can not join thread";   // "(Invalid argument) util/...:183: can not ..."
//   throw TIoSystemError(ENOENT) << "failed to getcwd";
// TIoException, TIoSystemError and the file classes' TFileError (util/system/file.h)
// derive from it. The error functions read the calling thread's errno.

#include <util/generic/kexception.h>

// The calling thread's errno.
int LastSystemError() noexcept;

// strerror(code).
const char* LastSystemErrorText(int code) noexcept;

inline const char* LastSystemErrorText() noexcept
{
    return LastSystemErrorText(LastSystemError());
}

class TSystemError : public kexception
{
public:
    explicit TSystemError(int status);
    // Takes the errno of the moment.
    TSystemError();

    // The error number.
    int Status() const noexcept
    {
        return ErrorNumber;
    }

private:
    int ErrorNumber;
};

class TIoException : public TSystemError
{
public:
    using TSystemError::TSystemError;
    TIoException() = default;
};

class TIoSystemError : public TIoException
{
public:
    using TIoException::TIoException;
    TIoSystemError() = default;
};
