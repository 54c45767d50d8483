#pragma once

// The null streams: every read returns 0, every write is dropped. Stateless, so one
// object may be shared freely between threads.

#include <util/stream/output.h>
#include <util/stream/zerocopy.h>

class TNullInput : public IZeroCopyInput
{
public:
    TNullInput() noexcept;
    ~TNullInput() override;

private:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    size_t DoNext(const void** ptr, size_t len) override;
};

class TNullOutput : public IOutputStream
{
public:
    TNullOutput() noexcept;
    ~TNullOutput() override;

    TNullOutput(TNullOutput&&) noexcept = default;
    TNullOutput& operator=(TNullOutput&&) noexcept = default;

private:
    void DoWrite(const void* buf, size_t len) override;
};

class TNullIO : public TNullInput
    , public TNullOutput
{
public:
    TNullIO() noexcept;
    ~TNullIO() override;
};

namespace NPrivate {
// The process-wide null stream.
TNullIO& StdNullStream() noexcept;
}
