#pragma once

// Exceptions of the type library: refused type parameters (TIllegalTypeException)
// and unreadable KSON forms of types (TDeserializationException). Both carry the
// throw site's position before the message, as kexception does.

#include <util/generic/kexception.h>

namespace NTi {

class TException : public kexception
{
};

class TIllegalTypeException : public TException
{
};

class TDeserializationException : public TException
{
};

} // namespace NTi
