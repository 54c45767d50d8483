#pragma once

// Asynchronous zero-copy streams: the interfaces through which streamed attachments would
// flow. Nothing in this program implements them; request contexts hand out null pointers.

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref_counted.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

struct IAsyncZeroCopyInputStream
    : public virtual TRefCounted
{ };

using IAsyncZeroCopyInputStreamPtr = TIntrusivePtr<IAsyncZeroCopyInputStream>;

struct IAsyncZeroCopyOutputStream
    : public virtual TRefCounted
{ };

using IAsyncZeroCopyOutputStreamPtr = TIntrusivePtr<IAsyncZeroCopyOutputStream>;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
