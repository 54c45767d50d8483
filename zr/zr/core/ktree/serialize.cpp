/*
 * Turns each plain value into exactly one consumer call, so the caller must supply the surrounding
 * list items and map keys. The signedness of the C++ type picks between the int64 and uint64
 * events, and nothing is kept between calls.
 */
#include "serialize.h"

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/string/format.h>

namespace NZR::NKTree {

using NKson::IKsonConsumer;

////////////////////////////////////////////////////////////////////////////////

void Serialize(int value, IKsonConsumer* consumer)
{
    consumer->OnInt64Scalar(value);
}

void Serialize(long value, IKsonConsumer* consumer)
{
    consumer->OnInt64Scalar(value);
}

void Serialize(unsigned short value, IKsonConsumer* consumer)
{
    consumer->OnUint64Scalar(value);
}

void Serialize(unsigned long value, IKsonConsumer* consumer)
{
    consumer->OnUint64Scalar(value);
}

void Serialize(double value, IKsonConsumer* consumer)
{
    consumer->OnDoubleScalar(value);
}

void Serialize(const TString& value, IKsonConsumer* consumer)
{
    consumer->OnStringScalar(value);
}

void Serialize(TStringBuf value, IKsonConsumer* consumer)
{
    consumer->OnStringScalar(value);
}

// A character pointer converts to bool by a built-in conversion, which beats the string classes'
// constructors; without this overload a literal would be written as a boolean.
void Serialize(const char* value, IKsonConsumer* consumer)
{
    consumer->OnStringScalar(TStringBuf(value));
}

void Serialize(bool value, IKsonConsumer* consumer)
{
    consumer->OnBooleanScalar(value);
}

void Serialize(TDuration value, IKsonConsumer* consumer)
{
    // The cast makes a duration a signed integer event: 1999 microseconds become 1.
    consumer->OnInt64Scalar(static_cast<int64_t>(value.MilliSeconds()));
}

void Serialize(TInstant value, IKsonConsumer* consumer)
{
    consumer->OnStringScalar(value.ToString());
}

void Serialize(TGuid value, IKsonConsumer* consumer)
{
    consumer->OnStringScalar(ToString(value));
}

void Serialize(const NKson::TKsonString& value, IKsonConsumer* consumer)
{
    // A null string has neither bytes nor a type to pass on, so this check must come before both
    // accessors.
    ZR_VERIFY(value);
    consumer->OnRaw(value.AsStringBuf(), value.GetType());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
