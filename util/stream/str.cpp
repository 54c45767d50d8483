#include "str.h"

#include <util/generic/bitops.h>
#include <util/system/kassert.h>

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
    const size_t previousSize = S_->size();
    S_->ReserveAndResize(S_->capacity());
    *ptr = S_->begin() + previousSize;
    return S_->size() - previousSize;
}

void TStringOutput::DoUndo(size_t len)
{
    K_VERIFY(len <= S_->size(), "trying to undo more bytes than actually written");
    S_->resize(S_->size() - len);
}

void TStringOutput::DoWrite(const void* buf, size_t len)
{
    S_->append(static_cast<const char*>(buf), len);
}

void TStringOutput::DoWriteC(char c)
{
    S_->push_back(c);
}

TStringStream::~TStringStream() = default;
