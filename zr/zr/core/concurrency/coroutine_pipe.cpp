/*
 * Lets a consumer that pulls bytes from a zero-copy stream be driven by chunks pushed from
 * outside. The consumer runs on a coroutine; when its stream runs dry, the read yields back to the
 * Feed that supplied the last chunk, and the next Feed or Finish resumes that same read. An empty
 * view passed to the coroutine means the end of the data, so Feed must not let one through.
 */
#include "coroutine_pipe.h"

#include <zr/zr/core/misc/error.h>

#include <algorithm>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

using TPipeCoroutine = TCoroutine<void(TStringBuf)>;

// Lives on the coroutine's stack for one run of the consumer; suspends the coroutine
// whenever the consumer wants more than has been pushed.
class TCoroStream
    : public IZeroCopyInput
{
public:
    TCoroStream(TPipeCoroutine* coroutine, TStringBuf data)
        : Coroutine_(coroutine)
        , PendingData_(data)
        , Finished_(data.empty())
    { }

    // Fails unless the consumer has read everything up to the end of the data.
    void Complete()
    {
        if (Finished_) {
            return;
        }
        // A fully read chunk does not prove the end, so wait for the next run; only an empty one
        // passes.
        if (PendingData_.empty()) {
            const void* ptr;
            if (DoNext(&ptr, 1) == 0) {
                return;
            }
        }
        THROW_ERROR_EXCEPTION("Stray data in stream");
    }

private:
    TPipeCoroutine* const Coroutine_;
    TStringBuf PendingData_;
    bool Finished_;

    size_t DoNext(const void** ptr, size_t len) override
    {
        if (PendingData_.empty()) {
            // The end is sticky: yielding again here would leave the consumer suspended after
            // Finish.
            if (Finished_) {
                *ptr = nullptr;
                return 0;
            }
            std::tie(PendingData_) = Coroutine_->Yield();
            if (PendingData_.empty()) {
                Finished_ = true;
                *ptr = nullptr;
                return 0;
            }
        }

        *ptr = PendingData_.data();
        // A read never crosses a chunk border: with "abcde" pending and len 2, the reads return 2,
        // 2 and 1 bytes.
        len = std::min(len, PendingData_.size());
        PendingData_.Skip(len);
        return len;
    }
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

TCoroPipe::TCoroPipe(std::function<void(IZeroCopyInput*)> consumer)
    : Coroutine_(TPipeCoroutine::TCallee(
          [consumer = std::move(consumer)](TPipeCoroutine& self, TStringBuf data) {
              TCoroStream stream(&self, data);
              consumer(&stream);
              stream.Complete();
          }))
{ }

void TCoroPipe::Feed(TStringBuf data)
{
    if (!data.empty()) {
        Coroutine_.Run(data);
    }
}

void TCoroPipe::Finish()
{
    Coroutine_.Run(TStringBuf());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
