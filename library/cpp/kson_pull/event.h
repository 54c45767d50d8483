#pragma once

// The standalone KSON library sees a document as a flat sequence of events:
// the stream begins, a list or map opens, a key, a scalar, a collection closes,
// the stream ends. TEvent is a small value copied by value; the text of a key
// or string scalar is a view whose bytes belong to whoever made the event (for
// the reader: valid until its next event).

#include "scalar.h"

namespace NKsonPull {

enum class EEventType
{
    BeginStream = 0,
    EndStream = 1,
    BeginList = 2,
    EndList = 3,
    BeginMap = 4,
    EndMap = 5,
    BeginAttributes = 6,
    EndAttributes = 7,
    Key = 8,
    Scalar = 9,
};

// The shape of a whole stream, given to the reader and to the writers.
enum class EStreamType
{
    Node = 0, // one value at the top (with optional attributes)
    ListFragment = 1, // list items without the brackets, separated by semicolons
    MapFragment = 2, // map pairs without the braces, separated by semicolons
};

class TEvent
{
public:
    constexpr explicit TEvent(EEventType type = EEventType::BeginStream) noexcept
        : Type_(type)
    {
    }

    constexpr TEvent(TScalar scalar) noexcept
        : Type_(EEventType::Scalar)
        , Value_(scalar)
    {
    }

    constexpr TEvent(EEventType type, TScalar scalar) noexcept
        : Type_(type)
        , Value_(scalar)
    {
    }

    EEventType Type() const noexcept
    {
        return Type_;
    }

    // Scalar or Key events only.
    const TScalar& AsScalar() const noexcept
    {
        K_ASSERT(Type_ == EEventType::Scalar || Type_ == EEventType::Key);
        return Value_;
    }

    // Key events, and Scalar events holding a string.
    TStringBuf AsString() const noexcept
    {
        K_ASSERT(Type_ == EEventType::Key || (Type_ == EEventType::Scalar && Value_.Type() == EScalarType::String));
        return Value_.AsString();
    }

private:
    EEventType Type_;
    TScalar Value_;
};

} // namespace NKsonPull

// "(BeginMap)", "(Scalar (UInt64 7))", "(Key \"id\")".
template <>
void Out<NKsonPull::TEvent>(IOutputStream& out, const NKsonPull::TEvent& value);
template <>
void Out<NKsonPull::EEventType>(IOutputStream& out, NKsonPull::EEventType value);
