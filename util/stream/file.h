#pragma once

// Output streams over files.
//
//   TUnbufferedFileOutput  every write goes straight to the file (TFile::Write)
//   TFileOutput            TBuffered<TUnbufferedFileOutput>: writes reach the file in
//                          whole buffers; Finish() writes the rest and flushes the file
//
//   TFile f("out.txt", CreateAlways | WrOnly);
//   TFileOutput out(1 << 16, f);
//   out << "text"; out.Finish();
//
// The stream keeps its own copy of the TFile (copies share the open file). One thread
// at a time.

#include <util/stream/buffered.h>
#include <util/stream/output.h>
#include <util/system/file.h>

class TUnbufferedFileOutput : public IOutputStream
{
public:
    // Throws TIoException "closed file(<name>) passed" when file is not open.
    explicit TUnbufferedFileOutput(const TFile& file);
    ~TUnbufferedFileOutput() override;

    TUnbufferedFileOutput(TUnbufferedFileOutput&&) noexcept = default;

private:
    void DoWrite(const void* buf, size_t len) override;
    void DoFlush() override;

    TFile File_;
};

using TFileOutput = TBuffered<TUnbufferedFileOutput>;
