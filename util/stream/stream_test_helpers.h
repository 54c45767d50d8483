#pragma once

// Test streams that record which hooks were called.

#include <util/generic/string.h>
#include <util/stream/input.h>
#include <util/stream/output.h>
#include <util/stream/zerocopy.h>

#include <cstring>
#include <vector>

// Records every hook call; writes go to Data.
class TRecordingOutput : public IOutputStream
{
public:
    TString Data;
    std::vector<size_t> WriteLens;
    int WriteVCalls = 0;
    int WriteCCalls = 0;
    int FlushCalls = 0;

protected:
    void DoWrite(const void* buf, size_t len) override
    {
        WriteLens.push_back(len);
        Data.append(static_cast<const char*>(buf), len);
    }

    void DoWriteV(const TPart* parts, size_t count) override
    {
        ++WriteVCalls;
        IOutputStream::DoWriteV(parts, count);
    }

    void DoWriteC(char c) override
    {
        ++WriteCCalls;
        IOutputStream::DoWriteC(c);
    }

    void DoFlush() override
    {
        ++FlushCalls;
    }
};

// An input over a text that returns at most Chunk bytes per read and counts DoRead calls.
class TChunkedInput : public IInputStream
{
public:
    TChunkedInput(TString data, size_t chunk = 1)
        : Data_(std::move(data))
        , Chunk_(chunk)
    {
    }

    int ReadCalls = 0;

    size_t Left() const
    {
        return Data_.size() - Pos_;
    }

protected:
    size_t DoRead(void* buf, size_t len) override
    {
        ++ReadCalls;
        size_t n = len < Chunk_ ? len : Chunk_;
        n = n < Left() ? n : Left();
        memcpy(buf, Data_.data() + Pos_, n);
        Pos_ += n;
        return n;
    }

private:
    TString Data_;
    size_t Chunk_;
    size_t Pos_ = 0;
};

// A zero-copy input lending fixed-size chunks of a text, with Undo.
class TChunkedZeroCopyInput : public IZeroCopyInputFastReadTo
{
public:
    TChunkedZeroCopyInput(TString data, size_t chunk)
        : Data_(std::move(data))
        , Chunk_(chunk)
    {
    }

    size_t Pos() const
    {
        return Pos_;
    }

protected:
    size_t DoNext(const void** ptr, size_t len) override
    {
        size_t n = Chunk_ < len ? Chunk_ : len;
        const size_t left = Data_.size() - Pos_;
        n = n < left ? n : left;
        *ptr = Data_.data() + Pos_;
        Pos_ += n;
        return n;
    }

    void DoUndo(size_t len) override
    {
        Pos_ -= len;
    }

private:
    TString Data_;
    size_t Chunk_;
    size_t Pos_ = 0;
};
