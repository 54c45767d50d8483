#pragma once

// TListFragmentParser cuts a KSON list fragment read from a stream into its top-level
// items, handed out as raw bytes (slices of the 1 MiB read blocks where they fit in
// one). The push parser finds the boundaries and checks the syntax. It does not touch
// the interpreter; one thread uses it at a time.

#include <zr/zr/python/common/stream.h>

#include <library/cpp/zr/memory/ref.h>

#include <util/stream/input.h>

#include <memory>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TListFragmentParser
{
public:
    TListFragmentParser();
    //! The stream is not owned and must outlive the parser.
    TListFragmentParser(IInputStream* stream, int nestingLevelLimit);

    //! The next item's bytes, or an empty reference when no item is left.
    TSharedRef NextItem();

private:
    class TImpl;
    std::shared_ptr<TImpl> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
