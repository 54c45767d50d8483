#include "str.h"

#include <util/generic/bitops.h>
#include <util/system/kassert.h>

#include <cstring>
#include <string>

// With GCC 12 this file is compiled as C++23 (util/stream/CMakeLists.txt) for
// std::string::resize_and_overwrite, which sets a string's length without filling the
// new characters first; its standard library declares it only in C++23 mode. Without it
// the new characters are zero-filled first, with the same results.

namespace {

// The standard string behind s, for writing in place. s must be detached: no other
// string shares its representation, so writing through it changes only s.
std::string& DetachedStd(TString& s) noexcept
{
    return const_cast<std::string&>(s.ConstRef());
}

// Lets fill write the characters after the current ones, then makes the string length
// characters long. length must not exceed the capacity: nothing is allocated.
template <class TFill>
K_FORCE_INLINE void SetLengthInPlace(std::string& s, size_t length, TFill fill) noexcept
{
    if (length > s.capacity()) {
        __builtin_unreachable();
    }
#if defined(__cpp_lib_string_resize_and_overwrite)
    s.resize_and_overwrite(length, [length, &fill](char* p, size_t) noexcept {
        fill(p);
        return length;
    });
#else
    s.resize(length);
    fill(s.data());
#endif
}

// Makes s length characters long, growing it as resize does; the new characters are
// left for the caller to write.
void ResizeUnfilled(std::string& s, size_t length)
{
#if defined(__cpp_lib_string_resize_and_overwrite)
    s.resize_and_overwrite(length, [length](char*, size_t) noexcept { return length; });
#else
    s.resize(length);
#endif
}

// When str is detached and has room for n more characters: lets fill write them (it gets
// their address), makes str that much longer and returns true. Otherwise returns false
// and changes nothing.
template <class TFill>
K_FORCE_INLINE bool AppendInPlace(TString& str, size_t n, TFill fill) noexcept
{
    if (K_UNLIKELY(!str.IsDetached())) {
        return false;
    }
    std::string& s = DetachedStd(str);
    const size_t size = s.size();
    if (K_UNLIKELY(n > s.capacity() - size)) {
        return false;
    }
    SetLengthInPlace(s, size + n, [size, &fill](char* p) noexcept {
        fill(p + size);
    });
    return true;
}

template <size_t N>
struct TChunk
{
    char Bytes[N];
};

// Copies n bytes, n <= 2 * N, as two N-byte chunks, the second ending where the range
// ends (they overlap when n < 2 * N). Both loads come before the stores.
template <size_t N>
K_FORCE_INLINE void CopyTwoChunks(char* dst, const char* src, size_t n) noexcept
{
    TChunk<N> head;
    TChunk<N> tail;
    std::memcpy(&head, src, N);
    std::memcpy(&tail, src + n - N, N);
    std::memcpy(dst, &head, N);
    std::memcpy(dst + n - N, &tail, N);
}

// The short pieces a stream mostly gets, n <= kShortCopy, copied in line: never reads or
// writes outside the n bytes of either range.
constexpr size_t kShortCopy = 32;

K_FORCE_INLINE void CopyShort(char* dst, const char* src, size_t n) noexcept
{
    if (n >= 8) {
        if (n >= 16) {
            CopyTwoChunks<16>(dst, src, n);
        } else {
            CopyTwoChunks<8>(dst, src, n);
        }
    } else if (n >= 4) {
        CopyTwoChunks<4>(dst, src, n);
    } else if (n) {
        const char first = src[0];
        const char middle = src[n / 2];
        const char last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}

// What the in-line paths leave: long pieces are copied in place when they fit a detached
// string; the rest goes to the string's own append, which detaches a shared string, grows
// it and also copies from a source inside it.
K_NO_INLINE void Append(TString& str, const char* src, size_t len)
{
    const auto copy = [src, len](char* p) noexcept {
        std::memcpy(p, src, len);
    };
    if (!AppendInPlace(str, len, copy)) {
        str.append(src, len);
    }
}

} // namespace

TStringInput::~TStringInput() = default;

size_t TStringInput::DoNext(const void** ptr, size_t len)
{
    const size_t left = S_->size() - Pos_;
    len = len < left ? len : left;
    *ptr = S_->data() + Pos_;
    Pos_ += len;
    return len;
}

void TStringInput::DoUndo(size_t len)
{
    K_VERIFY(len <= Pos_);
    Pos_ -= len;
}

TStringOutput::~TStringOutput() = default;

void TStringOutput::Reserve(size_t size)
{
    S_->reserve(S_->size() + size);
}

size_t TStringOutput::DoNext(void** ptr)
{
    if (S_->size() == S_->capacity()) {
        S_->reserve(FastClp2(S_->capacity() + 16));
    }
    // Lends everything up to the capacity the string has now. A shared string is copied
    // first, and the copy then grows to that size as resize would grow it. The lent bytes
    // are not filled: the caller writes them or gives them back.
    const size_t previousSize = S_->size();
    const size_t size = S_->capacity();
    std::string& s = S_->MutRef();
    ResizeUnfilled(s, size);
    *ptr = s.data() + previousSize;
    return size - previousSize;
}

void TStringOutput::DoUndo(size_t len)
{
    K_VERIFY(len <= S_->size(), "trying to undo more bytes than actually written");
    S_->resize(S_->size() - len);
}

void TStringOutput::DoWrite(const void* buf, size_t len)
{
    const char* src = static_cast<const char*>(buf);
    const auto copy = [src, len](char* p) noexcept {
        CopyShort(p, src, len);
    };
    if (!K_LIKELY(len <= kShortCopy && AppendInPlace(*S_, len, copy))) {
        Append(*S_, src, len);
    }
}

void TStringOutput::DoWriteC(char c)
{
    const auto store = [c](char* p) noexcept {
        *p = c;
    };
    if (!K_LIKELY(AppendInPlace(*S_, 1, store))) {
        Append(*S_, &c, 1);
    }
}

TStringStream::~TStringStream() = default;
