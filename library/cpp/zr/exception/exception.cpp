/*
 * Stores a message, and optionally an inner exception, and returns both by reference, so results
 * live only as long as the exception object.
 */
#include "exception.h"

namespace NZR {

TSimpleException::TSimpleException(TString message)
    : Message_(std::move(message))
{
}

const TString& TSimpleException::GetMesage() const noexcept
{
    return Message_;
}

const char* TSimpleException::what() const noexcept
{
    // Points into Message_, so it needs no allocation.
    return Message_.c_str();
}

TCompositeException::TCompositeException(TString message, std::exception_ptr innerException)
    : TSimpleException(std::move(message))
    , InnerException_(std::move(innerException))
{
}

const std::exception_ptr& TCompositeException::GetInnerException() const noexcept
{
    return InnerException_;
}

} // namespace NZR
