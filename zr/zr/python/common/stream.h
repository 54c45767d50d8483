#pragma once

// Stream adapters between the framework's streams and Python: a Python file-like
// object read as a zero-copy input (64 KiB reads), written as an output (writes of at
// most 1 GiB) or through a 1 MiB buffer; a byte string owned by an input; and
// TStreamReader, a block reader that hands out what it read as shared references,
// slices of its 1 MiB blocks where it can. The forwarders take the interpreter lock
// for each call, so code that released it may drive them; they are destroyed under it.

#include "helpers.h"

#include <library/cpp/zr/memory/ref.h>

#include <util/generic/string.h>
#include <util/stream/input.h>
#include <util/stream/output.h>
#include <util/stream/zerocopy.h>
#include <util/stream/zerocopy_output.h>

#include <deque>
#include <functional>
#include <memory>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! Reads call `read` of the object; with `wrapPythonExceptions` a failing read becomes
//! a framework error (the Python one stays pending), otherwise it propagates.
std::unique_ptr<IZeroCopyInput> CreateInputStreamWrapper(const Py::Object& pythonInputStream, bool wrapPythonExceptions);

std::unique_ptr<IOutputStream> CreateOutputStreamWrapper(const Py::Object& pythonOutputStream);

//! The buffered output over `write` of the object. Close() writes what is buffered
//! and raises a failing write; dropping it unclosed writes it too, keeping an error
//! that is already pending (the new one is printed).
class TBufferedStreamWrapper;
std::unique_ptr<TBufferedStreamWrapper> CreateZeroCopyOutputStreamWrapper(const Py::Object& pythonOutputStream);

std::unique_ptr<IZeroCopyInput> CreateOwningStringInput(TString string);

//! Runs the function so that a Python error pending before survives it; a new Python
//! error raised meanwhile is printed to standard error and dropped.
void RunWithPossiblePythonException(const char* name, const std::function<void()>& function);

////////////////////////////////////////////////////////////////////////////////

class TBufferedStreamWrapper
    : public IZeroCopyOutput
{
public:
    explicit TBufferedStreamWrapper(std::unique_ptr<IOutputStream> underlyingStream);
    ~TBufferedStreamWrapper() override;

    //! Hands the buffered bytes to the stream; a failing write raises.
    void Close();

protected:
    void DoWrite(const void* buf, size_t len) override;
    size_t DoNext(void** ptr) override;
    void DoUndo(size_t len) override;

private:
    class TImpl;
    std::unique_ptr<TImpl> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

struct TInputStreamBlobTag
{ };

class TStreamReader
{
public:
    TStreamReader();
    TStreamReader(IInputStream* stream, size_t blockSize = 1 << 20);
    TStreamReader(TStreamReader&&) = default;
    TStreamReader& operator=(TStreamReader&&) = default;

    const char* Current() const
    {
        return CurrentPtr_;
    }

    const char* End() const
    {
        return EndPtr_;
    }

    void Advance(size_t bytes)
    {
        CurrentPtr_ += bytes;
    }

    bool IsFinished() const
    {
        return Finished_;
    }

    void RefreshBlock();

    //! The bytes from the end of the previous prefix up to `endPtr`.
    TSharedRef ExtractPrefix(const char* endPtr);
    //! The next `length` bytes after the previous prefix.
    TSharedRef ExtractPrefix(size_t length);

private:
    IInputStream* Stream_ = nullptr;
    std::deque<TSharedRef> Blocks_;
    TSharedMutableRef NextBlock_;
    size_t NextBlockSize_ = 0;
    const char* BeginPtr_ = nullptr;
    const char* CurrentPtr_ = nullptr;
    const char* EndPtr_ = nullptr;
    const char* PrefixStart_ = nullptr;
    bool Finished_ = false;
    size_t BlockSize_ = 1 << 20;

    void ReadNextBlock();
    TSharedRef ExtractPrefix(const char* endPtr, size_t blockIndex);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
