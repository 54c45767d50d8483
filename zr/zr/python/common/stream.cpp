/*
 * Carries bytes between native streams and Python file-like objects, and cuts a block-wise input
 * into shared references. The forwarders call the object's read or write method under the
 * interpreter lock; output passes through RunWithPossiblePythonException, so that an error already
 * pending survives the write. TBufferedStreamWrapper puts a buffer in front of the output
 * forwarder, and Close() is where its last write can still raise. TStreamReader works apart from
 * these: it stays one block ahead of its user, who consumes the current block, calls RefreshBlock
 * for the next and takes finished stretches with ExtractPrefix.
 */
#include "stream.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/blob_output.h>

#include <util/stream/buffered.h>
#include <util/stream/str.h>

#include <algorithm>
#include <cstdio>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr size_t MaxPythonWriteSize = 1ULL << 30;
constexpr const char* WriteOperationName = "TOutputStreamForwarder::DoWrite";

// Prints the pending Python error (and clears it) as one raised while another was
// already being handled.
void PrintPythonErrorRaisedInside(const char* name)
{
    fprintf(stderr, "Exception raised inside %s while handling exception:\n", name);
    PyErr_Print();
}

// Lends out the memory of the bytes object that `read` returned, without copying. The pointer
// given by DoNext holds only until a later call replaces LastChunk_.
class TInputStreamForwarder
    : public IZeroCopyInput
{
public:
    static constexpr size_t BufferSize = 65536;

    TInputStreamForwarder(const Py::Object& inputStream, bool wrapPythonExceptions)
        : InputStream_(inputStream)
        , ReadFunction_(inputStream.getAttr("read"))
        , WrapPythonExceptions_(wrapPythonExceptions)
    { }

    ~TInputStreamForwarder() override = default;

protected:
    size_t DoNext(const void** ptr, size_t len) override
    {
        TGilGuard guard;
        // A request for nothing returns before Python is called, and leaves any unread rest of the
        // chunk in place.
        if (len == 0) {
            *ptr = nullptr;
            return 0;
        }
        // A read may have returned more than was asked for: what is left of it goes
        // out before Python is asked again.
        if (LastChunkOffset_ < LastChunkSize()) {
            return HandOut(ptr, len);
        }
        PyObject* chunk = PyObject_CallFunction(ReadFunction_.ptr(), "n", static_cast<Py_ssize_t>(std::min(BufferSize, len)));
        // An object returned while an error is set counts as a failure too, hence the XDECREF,
        // which accepts both a null and a real chunk.
        if (!chunk || PyErr_Occurred()) {
            Py_XDECREF(chunk);
            if (WrapPythonExceptions_) {
                auto error = Py::BuildErrorFromPythonException(/*clear*/ false);
                throw TErrorException() <<= error;
            }
            throw Py::Exception();
        }
        // The reference is taken over before the type check, so the throw below does not leak the
        // chunk.
        LastChunk_ = Py::Object(chunk, /*owned*/ true);
        LastChunkOffset_ = 0;
        if (!PyBytes_Check(chunk)) {
            throw Py::TypeError("Input stream should be binary");
        }
        // An empty bytes object gives a count of 0 here, which the reader of the stream takes as
        // its end.
        return HandOut(ptr, len);
    }

private:
    Py::Object InputStream_;
    Py::Callable ReadFunction_;
    Py::Object LastChunk_;
    size_t LastChunkOffset_ = 0;
    bool WrapPythonExceptions_;

    size_t LastChunkSize() const
    {
        // Anything but bytes counts as empty, which covers the time before the first read and a
        // chunk rejected by the type check.
        return PyBytes_Check(LastChunk_.ptr()) ? PyBytes_GET_SIZE(LastChunk_.ptr()) : 0;
    }

    // Gives at most `len` bytes and remembers the position. If `read` returned 100 bytes and each
    // call asks for 40, the calls yield 40, 40 and 20 before Python is asked again.
    size_t HandOut(const void** ptr, size_t len)
    {
        size_t count = std::min(len, LastChunkSize() - LastChunkOffset_);
        *ptr = PyBytes_AS_STRING(LastChunk_.ptr()) + LastChunkOffset_;
        LastChunkOffset_ += count;
        return count;
    }
};

class TOutputStreamForwarder
    : public IOutputStream
{
public:
    explicit TOutputStreamForwarder(const Py::Object& outputStream)
        : OutputStream_(outputStream)
        , WriteFunction_(outputStream.getAttr("write"))
    { }

protected:
    void DoWrite(const void* buf, size_t len) override
    {
        TGilGuard guard;
        RunWithPossiblePythonException(WriteOperationName, [&] {
            const char* data = static_cast<const char*>(buf);
            while (len > 0) {
                // A buffer of 2.5 GiB goes out as pieces of 1, 1 and 0.5 GiB.
                size_t piece = std::min(len, MaxPythonWriteSize);
                // Each piece is copied into a bytes object of its own, so the Python side may keep
                // it after the native buffer is reused.
                TPyRef bytes(CheckNew(PyBytes_FromStringAndSize(data, piece)));
                TPyRef result(CheckNew(PyObject_CallOneArg(WriteFunction_.ptr(), bytes.Get())));
                data += piece;
                len -= piece;
            }
        });
    }

private:
    Py::Object OutputStream_;
    Py::Callable WriteFunction_;
};

// Hands out slices of the string it owns, so the pointers stay good as long as this input lives.
// Once Position_ reaches the size the count is 0, the end of the stream.
class TOwningStringInput
    : public IZeroCopyInput
{
public:
    explicit TOwningStringInput(TString string)
        : String_(std::move(string))
    { }

protected:
    size_t DoNext(const void** ptr, size_t len) override
    {
        size_t count = std::min(len, String_.size() - Position_);
        *ptr = String_.data() + Position_;
        Position_ += count;
        return count;
    }

private:
    TString String_;
    size_t Position_ = 0;
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

std::unique_ptr<IZeroCopyInput> CreateInputStreamWrapper(const Py::Object& pythonInputStream, bool wrapPythonExceptions)
{
    return std::make_unique<TInputStreamForwarder>(pythonInputStream, wrapPythonExceptions);
}

std::unique_ptr<IOutputStream> CreateOutputStreamWrapper(const Py::Object& pythonOutputStream)
{
    return std::make_unique<TOutputStreamForwarder>(pythonOutputStream);
}

std::unique_ptr<TBufferedStreamWrapper> CreateZeroCopyOutputStreamWrapper(const Py::Object& pythonOutputStream)
{
    return std::make_unique<TBufferedStreamWrapper>(CreateOutputStreamWrapper(pythonOutputStream));
}

std::unique_ptr<IZeroCopyInput> CreateOwningStringInput(TString string)
{
    return std::make_unique<TOwningStringInput>(std::move(string));
}

void RunWithPossiblePythonException(const char* name, const std::function<void()>& function)
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the error indicator and moves the references here, so the function starts
    // with no error set; PyErr_Restore gives them back.
    PyErr_Fetch(&type, &value, &traceback);
    bool hadError = type != nullptr;
    try {
        function();
    } catch (const Py::BaseException&) {
        // With no earlier error the new one stays pending and propagates. Otherwise it is printed,
        // which clears it, and control falls through to the restore at the end, so the caller sees
        // a normal return.
        if (!hadError) {
            throw;
        }
        PrintPythonErrorRaisedInside(name);
    } catch (...) {
        // A native exception is passed on in either case, with the error state put back as it was
        // on entry.
        PyErr_Restore(type, value, traceback);
        throw;
    }
    if (hadError) {
        PyErr_Restore(type, value, traceback);
    }
}

////////////////////////////////////////////////////////////////////////////////

class TBufferedStreamWrapper::TImpl
{
public:
    explicit TImpl(std::unique_ptr<IOutputStream> underlyingStream)
        : UnderlyingStream_(std::move(underlyingStream))
        , BufferedOutput_(UnderlyingStream_.get(), 1 << 20)
    { }

    std::unique_ptr<IOutputStream> UnderlyingStream_;
    // Writes through a raw pointer to UnderlyingStream_, so it must be declared after it: members
    // are destroyed in reverse order, and the buffer has to go first.
    TBufferedOutput BufferedOutput_;
    bool Closed_ = false;
};

TBufferedStreamWrapper::TBufferedStreamWrapper(std::unique_ptr<IOutputStream> underlyingStream)
    : Impl_(std::make_unique<TImpl>(std::move(underlyingStream)))
{ }

TBufferedStreamWrapper::~TBufferedStreamWrapper()
{
    // Close() sets the flag before it flushes, so a failure it has raised is not met again here.
    if (Impl_->Closed_) {
        return;
    }
    // Unclosed only when the dump failed: the bytes buffered so far still go out, and a
    // failing write is reported by the forwarder under the Python error already on its
    // way. When the failure on its way is a native one, the write's Python error is
    // reported here, as the native error becomes the Python one later.
    bool pythonErrorPending = PyErr_Occurred() != nullptr;
    try {
        Impl_->BufferedOutput_.Finish();
    } catch (const Py::BaseException&) {
        if (!pythonErrorPending) {
            PrintPythonErrorRaisedInside(WriteOperationName);
        }
    } catch (...) {
    }
}

void TBufferedStreamWrapper::Close()
{
    // Closed even when the write fails: the failure is raised once, here.
    Impl_->Closed_ = true;
    Impl_->BufferedOutput_.Finish();
}

void TBufferedStreamWrapper::DoWrite(const void* buf, size_t len)
{
    Impl_->BufferedOutput_.Write(buf, len);
}

// Lends out free space of the buffer itself; DoUndo returns the unused tail. What is written there
// reaches Python only when the buffer is flushed.
size_t TBufferedStreamWrapper::DoNext(void** ptr)
{
    return Impl_->BufferedOutput_.Next(ptr);
}

void TBufferedStreamWrapper::DoUndo(size_t len)
{
    Impl_->BufferedOutput_.Undo(len);
}

////////////////////////////////////////////////////////////////////////////////

TStreamReader::TStreamReader() = default;

// Loads the first block, makes it current and, if it was full, loads the one after it. On an empty
// stream Finished_ is set at once, Blocks_ stays empty and both public ExtractPrefix overloads
// return an empty reference.
TStreamReader::TStreamReader(IInputStream* stream, size_t blockSize)
    : Stream_(stream)
    , BlockSize_(blockSize)
{
    ReadNextBlock();
    if (!Finished_) {
        RefreshBlock();
    }
}

void TStreamReader::ReadNextBlock()
{
    NextBlock_ = TSharedMutableRef::Allocate(BlockSize_, /*initializeStorage*/ false, GetRefCountedTypeCookie<TInputStreamBlobTag>());
    // Load keeps reading until the block is full or the stream ends, so a short size means the
    // end. A size of 0 occurs when the stream ends exactly on a block boundary.
    NextBlockSize_ = Stream_->Load(NextBlock_.Begin(), BlockSize_);
    if (NextBlockSize_ == 0) {
        Finished_ = true;
    }
}

// Makes the block read ahead the current one; the current one must be used up first. Finished_
// means that no block follows, not that the current one is consumed. With blocks of 4 and a stream
// of 10 bytes, the current blocks hold 4, 4 and 2 bytes, and Finished_ turns true as the third
// becomes current.
void TStreamReader::RefreshBlock()
{
    ZR_VERIFY(CurrentPtr_ == EndPtr_ && !Finished_);
    Blocks_.push_back(TSharedRef(NextBlock_));
    if (Blocks_.size() == 1) {
        PrefixStart_ = Blocks_[0].Begin();
    }
    // The pointers are set before ReadNextBlock puts a new allocation into NextBlock_; the storage
    // they point into is kept alive by Blocks_.
    BeginPtr_ = CurrentPtr_ = NextBlock_.Begin();
    EndPtr_ = BeginPtr_ + NextBlockSize_;
    if (NextBlockSize_ >= BlockSize_) {
        ReadNextBlock();
    } else {
        Finished_ = true;
    }
}

TSharedRef TStreamReader::ExtractPrefix(const char* endPtr)
{
    if (Blocks_.empty()) {
        return {};
    }
    for (size_t index = 0; index < Blocks_.size(); ++index) {
        // Both ends are included, since a prefix may stop exactly at the end of a block. A pointer
        // outside the held blocks aborts.
        if (Blocks_[index].Begin() <= endPtr && endPtr <= Blocks_[index].Begin() + BlockSize_) {
            return ExtractPrefix(endPtr, index);
        }
    }
    ZR_ABORT();
}

TSharedRef TStreamReader::ExtractPrefix(size_t length)
{
    if (Blocks_.empty()) {
        return {};
    }
    size_t available = Blocks_[0].Begin() + BlockSize_ - PrefixStart_;
    if (length <= available) {
        return ExtractPrefix(PrefixStart_ + length, 0);
    }
    size_t rest = length - available;
    // Rounds up, so that a prefix ending on a boundary stays in the earlier block with offset
    // BlockSize_. With blocks of 4 and 1 byte available in the first, length 6 leaves rest 5,
    // giving index 2 and offset 1; length 5 leaves rest 4, giving index 1 and offset 4.
    size_t index = (rest + BlockSize_ - 1) / BlockSize_;
    size_t offset = rest % BlockSize_ == 0 ? BlockSize_ : rest % BlockSize_;
    ZR_VERIFY(index < Blocks_.size());
    return ExtractPrefix(Blocks_[index].Begin() + offset, index);
}

// Within the first block the result is a slice sharing its storage. Across blocks the parts are
// copied into one blob: tail of the first, whole middle blocks, head of the last.
TSharedRef TStreamReader::ExtractPrefix(const char* endPtr, size_t blockIndex)
{
    TSharedRef result;
    if (blockIndex == 0) {
        result = Blocks_[0].Slice(PrefixStart_ - Blocks_[0].Begin(), endPtr - Blocks_[0].Begin());
    } else {
        size_t length = (Blocks_[0].Begin() + BlockSize_ - PrefixStart_) + (blockIndex - 1) * BlockSize_ +
            (endPtr - Blocks_[blockIndex].Begin());
        TBlobOutput output(length);
        output.Write(PrefixStart_, Blocks_[0].Begin() + BlockSize_ - PrefixStart_);
        for (size_t index = 1; index < blockIndex; ++index) {
            output.Write(Blocks_[index].Begin(), BlockSize_);
        }
        output.Write(Blocks_[blockIndex].Begin(), endPtr - Blocks_[blockIndex].Begin());
        // Erased only after the copying, which needs the old indexes. The block holding `endPtr`
        // moves to the front, where the next prefix starts; slices given out earlier keep their
        // storage by their own references.
        Blocks_.erase(Blocks_.begin(), Blocks_.begin() + blockIndex);
        result = output.Flush();
    }
    PrefixStart_ = endPtr;
    ZR_VERIFY(Blocks_[0].Begin() <= PrefixStart_ && PrefixStart_ <= Blocks_[0].Begin() + BlockSize_);
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
