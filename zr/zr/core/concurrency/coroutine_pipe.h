#pragma once

// TCoroPipe: turns a pull-style consumer (a function that reads a zero-copy stream to its
// end, as parsers are written) into a push-style sink. Feed pushes one chunk and runs the
// consumer on a coroutine until it needs more data; Finish marks the end and runs it to
// completion. Chunks are lent to the consumer, not copied: each stays valid until its
// Feed returns. A consumer that leaves bytes unread fails with "Stray data in stream".
// A pipe destroyed while its consumer waits unwinds the consumer's stack. One thread at
// a time; after Finish or a throw the pipe is spent.

#include "coroutine.h"

#include <util/generic/strbuf.h>
#include <util/stream/zerocopy.h>

#include <functional>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TCoroPipe
{
public:
    explicit TCoroPipe(std::function<void(IZeroCopyInput*)> consumer);

    // Pushes one chunk; an empty chunk is ignored. Consumer exceptions pass through.
    void Feed(TStringBuf data);
    // Signals the end of the data and runs the consumer to its end.
    void Finish();

private:
    TCoroutine<void(TStringBuf)> Coroutine_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
