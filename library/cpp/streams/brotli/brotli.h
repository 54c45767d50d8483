#pragma once

// Brotli stream adaptors. TBrotliCompress compresses everything written to it into one
// brotli stream on an underlying output stream; TBrotliDecompress reads brotli data from
// an underlying input stream and returns the decoded bytes, reading brotli streams that
// follow one another as one.
//
//   TStringStream sink;
//   {
//       TBrotliCompress out(&sink, 5);
//       out << data;
//       out.Finish();      // or let the destructor finish (it swallows errors)
//   }
//   TBrotliDecompress in(&sink, 8192);
//   TStringStream back;
//   in.ReadAll(back);
//
// The underlying streams are not owned and must outlive the adaptor; Flush and Finish
// do not flush or finish them. An adaptor is used by one thread at a time.

#include <util/generic/ptr.h>
#include <util/stream/input.h>
#include <util/stream/output.h>

class TBrotliCompress : public IOutputStream
{
public:
    // quality 0..11; a value the library refuses raises kexception.
    TBrotliCompress(IOutputStream* slave, int quality);
    // Finishes the stream if it is not finished; errors are swallowed.
    ~TBrotliCompress() override;

private:
    void DoWrite(const void* buffer, size_t size) override;
    // Makes everything written so far decodable from what reached the underlying stream,
    // without ending the brotli stream.
    void DoFlush() override;
    // Ends the brotli stream; the adaptor is finished afterwards even if this fails, and
    // must not be written to.
    void DoFinish() override;

    class TImpl;
    THolder<TImpl> Impl_;
};

class TBrotliDecompress : public IInputStream
{
public:
    // Reads the underlying stream in pieces of bufferSize bytes.
    TBrotliDecompress(IInputStream* slave, size_t bufferSize);
    ~TBrotliDecompress() override;

private:
    // Between 1 and size decoded bytes; 0 when a brotli stream has ended and this call
    // produced nothing (at the end of the data, and once for an empty stream between
    // others). Corrupt data and data that ends inside a stream raise kexception.
    size_t DoRead(void* buffer, size_t size) override;

    class TImpl;
    THolder<TImpl> Impl_;
};
