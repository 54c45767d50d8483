#pragma once

// TMultiInput: reads the first input to its end, then the second. A line that
// straddles the two comes back whole from ReadTo. The inputs must outlive the stream.
// One thread at a time.

#include <util/stream/input.h>

class TMultiInput : public IInputStream
{
public:
    TMultiInput(IInputStream* f, IInputStream* s) noexcept;
    ~TMultiInput() override;

private:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    size_t DoReadTo(TString& st, char ch) override;

    IInputStream* C_;
    IInputStream* N_;
};
