#pragma once

// TReader: the pull reader of the standalone KSON library. The caller asks for one
// event at a time, from BeginStream to EndStream; text and binary KSON may be mixed
// freely, attributes may stand before any value, and nesting has no limit of its own.
//
//   NKsonPull::TReader reader(NKsonPull::NInput::FromMemory(text), NKsonPull::EStreamType::Node);
//   for (auto* e = &reader.NextEvent(); e->Type() != NKsonPull::EEventType::EndStream; e = &reader.NextEvent()) {
//       ...
//   }
//
// Keys and strings of an event stay valid until the next NextEvent(); the input bytes
// must outlive the reader. One thread at a time.

#include "event.h"
#include "input.h"

#include <util/generic/ptr.h>

namespace NKsonPull {

namespace NDetail {
class reader_impl;
}

class TReader
{
public:
    TReader(THolder<NInput::IStream> stream, EStreamType mode);
    TReader(TReader&&) noexcept;
    ~TReader();

    // Reads the next event; the reference stays valid for the reader's life.
    const TEvent& NextEvent();

    // The current event; BeginStream before the first NextEvent().
    const TEvent& LastEvent() const noexcept;

private:
    THolder<NInput::IStream> Stream_;
    THolder<NDetail::reader_impl> Impl_;
};

} // namespace NKsonPull
