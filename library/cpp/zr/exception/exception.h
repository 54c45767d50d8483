#pragma once

// TSimpleException: the plain exception of the framework's lowest layer (text codecs,
// parsers below the error model); it carries one message. TCompositeException adds an
// inner exception. Immutable after construction; safe to read from any thread.

#include <util/generic/string.h>

#include <exception>

namespace NZR {

class TSimpleException
    : public std::exception
{
public:
    explicit TSimpleException(TString message);

    // The stored message (the name keeps its historical spelling).
    const TString& GetMesage() const noexcept;

    const char* what() const noexcept override;

protected:
    const TString Message_;
};

class TCompositeException
    : public TSimpleException
{
public:
    // `innerException` is typically std::current_exception() inside a handler.
    explicit TCompositeException(TString message, std::exception_ptr innerException = {});

    // Empty when there is none.
    const std::exception_ptr& GetInnerException() const noexcept;

private:
    const std::exception_ptr InnerException_;
};

} // namespace NZR
