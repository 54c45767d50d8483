#pragma once

// IConsumer: the interface through which events are pushed into a writer.
// OnScalar and OnEvent have default bodies that dispatch to the typed calls
// (OnEvent goes through the virtual OnScalar, so an override of it is honoured).

#include "event.h"

namespace NKsonPull {

class IConsumer
{
public:
    virtual ~IConsumer() = default;

    virtual void OnBeginStream() = 0;
    virtual void OnEndStream() = 0;
    virtual void OnBeginList() = 0;
    virtual void OnEndList() = 0;
    virtual void OnBeginMap() = 0;
    virtual void OnEndMap() = 0;
    virtual void OnBeginAttributes() = 0;
    virtual void OnEndAttributes() = 0;
    virtual void OnKey(TStringBuf name) = 0;
    virtual void OnEntity() = 0;
    virtual void OnScalarBoolean(bool value) = 0;
    virtual void OnScalarInt64(int64_t value) = 0;
    virtual void OnScalarUInt64(uint64_t value) = 0;
    virtual void OnScalarFloat64(double value) = 0;
    virtual void OnScalarString(TStringBuf value) = 0;

    virtual void OnScalar(const TScalar& value);
    virtual void OnEvent(const TEvent& value);
};

} // namespace NKsonPull
