#pragma once

// TCountingOutput: passes writes on to a slave stream and counts the bytes written.
// Flush and Finish are not passed on. The slave must outlive the stream. One thread at a time.

#include <util/stream/output.h>

#include <cstdint>

class TCountingOutput : public IOutputStream
{
public:
    explicit TCountingOutput(IOutputStream* slave) noexcept
        : Slave_(slave)
        , Count_(0)
    {
    }

    ~TCountingOutput() override;

    TCountingOutput(TCountingOutput&&) noexcept = default;
    TCountingOutput& operator=(TCountingOutput&&) noexcept = default;

    // Bytes written so far.
    uint64_t Counter() const noexcept
    {
        return Count_;
    }

private:
    void DoWrite(const void* buf, size_t len) override;

    IOutputStream* Slave_;
    uint64_t Count_;
};
