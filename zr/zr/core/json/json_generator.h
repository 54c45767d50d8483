#pragma once

// TJsonGenerator: writes JSON tokens into its own growing buffer, checking the structure
// as it goes, in the manner of the yajl 2.1 generator (the same statuses, separators,
// escapes and pretty layout), with what the JSON writer needs beyond it: unsigned 64-bit
// integers over their whole range, infinities written as the bare tokens inf and -inf,
// and a nesting limit: 256 nested containers pass, as many as the JSON parser reads (its
// limit keeps the conversion's recursion within small fiber stacks). Doubles are written
// with "%.20g" and ".0" after a text of digits only; strings must be structurally valid
// UTF-8. Keep the event sequence well formed: a closing token is not matched against the
// kind of the innermost container. One thread at a time.

#include <util/generic/strbuf.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

enum class EJsonGeneratorStatus
{
    Ok = 0,
    //! Something other than a string where an object key is due.
    KeysMustBeStrings = 1,
    MaxDepthExceeded = 2,
    InErrorState = 3,
    //! The top-level value is complete, or a close with nothing open.
    GenerationComplete = 4,
    //! NaN.
    InvalidNumber = 5,
    NoBuffer = 6,
    InvalidString = 7,
};

class TJsonGenerator
{
public:
    //! The deepest nesting written; opening one more container fails.
    static constexpr int MaxDepth = 256;

    explicit TJsonGenerator(bool beautify);

    EJsonGeneratorStatus String(TStringBuf value);
    EJsonGeneratorStatus Integer(int64_t value);
    EJsonGeneratorStatus UnsignedInteger(uint64_t value);
    EJsonGeneratorStatus Double(double value);
    EJsonGeneratorStatus Bool(bool value);
    EJsonGeneratorStatus Null();
    EJsonGeneratorStatus MapOpen();
    EJsonGeneratorStatus MapClose();
    EJsonGeneratorStatus ArrayOpen();
    EJsonGeneratorStatus ArrayClose();

    //! The text not cleared yet.
    TStringBuf GetBuffer() const;
    void Clear();
    //! Accepts a new top-level value; the buffer stays.
    void Reset();

private:
    enum class EState : uint8_t
    {
        Start,
        MapStart,
        MapKey,
        MapValue,
        ArrayStart,
        InArray,
        Complete,
        Error,
    };

    // The text: a growable array written through inline appends, as every token ends
    // up here byte by byte or in short runs.
    class TBuffer
    {
    public:
        void push_back(char ch)
        {
            if (Size_ == Capacity_) [[unlikely]] {
                Grow(1);
            }
            Data_[Size_++] = ch;
        }

        void append(const char* data, size_t size)
        {
            if (Size_ + size > Capacity_) [[unlikely]] {
                Grow(size);
            }
            std::memcpy(Data_.get() + Size_, data, size);
            Size_ += size;
        }

        void append(TStringBuf text)
        {
            append(text.data(), text.size());
        }

        size_t size() const
        {
            return Size_;
        }

        void resize(size_t size)
        {
            Size_ = size;
        }

        void clear()
        {
            Size_ = 0;
        }

        TStringBuf View() const
        {
            return TStringBuf(Data_.get(), Size_);
        }

    private:
        std::unique_ptr<char[]> Data_;
        size_t Size_ = 0;
        size_t Capacity_ = 0;

        void Grow(size_t extra);
    };

    const bool Beautify_;
    int Depth_ = 0;
    // Level 0 (the top), the levels that pass, and the state of a refused one.
    EState State_[MaxDepth + 2];
    TBuffer Buffer_;

    EJsonGeneratorStatus CheckState(bool isString) const;
    EJsonGeneratorStatus BeginValue(bool isString);
    void EndValue();
    EJsonGeneratorStatus WriteAtom(TStringBuf text);
    static void AdvanceState(EState* state);
    EJsonGeneratorStatus Open(char bracket, EState state);
    EJsonGeneratorStatus Close(char bracket);
    void WriteIndent();
};

//! Whether every multi-byte sequence has a lead byte and as many continuation bytes as it
//! announces; overlong forms and surrogates pass.
bool IsStructurallyValidUtf8(TStringBuf value);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
