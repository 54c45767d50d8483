/*
 * Chains two inputs through a pair of pointers: when the current one yields nothing or ends inside
 * a token, the next takes its place and the null stream fills the free slot.
 */
#include "multi.h"

#include <util/stream/null.h>

TMultiInput::TMultiInput(IInputStream* f, IInputStream* s) noexcept
    : C_(f)
    , N_(s)
{
}

TMultiInput::~TMultiInput() = default;

size_t TMultiInput::DoRead(void* buf, size_t len)
{
    size_t n = C_->Read(buf, len);
    if (!n) {
        C_ = N_;
        N_ = &NPrivate::StdNullStream();
        n = C_->Read(buf, len);
    }
    return n;
}

size_t TMultiInput::DoSkip(size_t len)
{
    size_t n = C_->Skip(len);
    if (!n) {
        C_ = N_;
        N_ = &NPrivate::StdNullStream();
        n = C_->Skip(len);
    }
    return n;
}

size_t TMultiInput::DoReadTo(TString& st, char ch)
{
    size_t n = C_->ReadTo(st, ch);
    if (n == st.size() + 1) {
        return n; // the delimiter was found
    }
    // The current input ended first.
    C_ = N_;
    N_ = &NPrivate::StdNullStream();
    // Reading to '\n' with "ab" left in the first input and "c\n" next: n is 2 + 2 = 4, the
    // delimiter counted, and st becomes "abc".
    if (n) {
        TString tmp;
        n += C_->ReadTo(tmp, ch);
        st.append(tmp);
    } else {
        n = C_->ReadTo(st, ch);
    }
    return n;
}
