#pragma once

// Helpers over TReader: check the kind of an event, skip a whole value.

#include "reader.h"

#include <util/generic/kexception.h>

namespace NKsonPull::NReadOps {

class TExpectationFailure : public TWithBackTrace<kexception>
{
};

// Throws TExpectationFailure "expected <kind>, got <event>" unless event is of that kind.
void Expect(const TEvent& event, EEventType type);

// The deepest value SkipValue skips; a deeper one is refused with kexception.
constexpr size_t MaxSkipDepth = 1024;

// Reads the next event and skips the value it begins.
void SkipValue(TReader& reader);

// Skips the rest of the value that `event`, just read, begins. Iterative: the depth
// of the value costs no stack, and a value nested deeper than MaxSkipDepth is refused.
void SkipCurrentValue(const TEvent& event, TReader& reader);

} // namespace NKsonPull::NReadOps
