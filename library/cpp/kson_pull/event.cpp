/*
 * Turns event values into calls on a consumer, and turns events, scalars and stream errors into
 * text. An event goes from OnEvent to the call for its kind; a scalar takes one more step through
 * OnScalar, which picks the call for its type. Printing nests in the same way, the event's printer
 * calling the scalar's.
 */
#include "consumer.h"
#include "event.h"
#include "exceptions.h"

#include "detail/cescape.h"

#include <util/generic/string_builder.h>
#include <util/stream/output.h>

namespace NKsonPull {

// Makes exactly one typed call, chosen by the scalar's type. A string is passed on as a view, so a
// consumer that needs the text later has to keep its own copy.
void IConsumer::OnScalar(const TScalar& value)
{
    switch (value.Type()) {
        case EScalarType::Entity:
            OnEntity();
            break;
        case EScalarType::Boolean:
            OnScalarBoolean(value.AsBoolean());
            break;
        case EScalarType::Int64:
            OnScalarInt64(value.AsInt64());
            break;
        case EScalarType::UInt64:
            OnScalarUInt64(value.AsUInt64());
            break;
        case EScalarType::Float64:
            OnScalarFloat64(value.AsFloat64());
            break;
        case EScalarType::String:
            OnScalarString(value.AsString());
            break;
    }
}

void IConsumer::OnEvent(const TEvent& value)
{
    switch (value.Type()) {
        case EEventType::BeginStream:
            OnBeginStream();
            break;
        case EEventType::EndStream:
            OnEndStream();
            break;
        case EEventType::BeginList:
            OnBeginList();
            break;
        case EEventType::EndList:
            OnEndList();
            break;
        case EEventType::BeginMap:
            OnBeginMap();
            break;
        case EEventType::EndMap:
            OnEndMap();
            break;
        case EEventType::BeginAttributes:
            OnBeginAttributes();
            break;
        case EEventType::EndAttributes:
            OnEndAttributes();
            break;
        case EEventType::Key:
            OnKey(value.AsString());
            break;
        case EEventType::Scalar:
            OnScalar(value.AsScalar());
            break;
    }
}

namespace NException {

TBadStream::TBadStream(TString message, const TPositionInfo& position)
    : Message_(std::move(message))
    , Position_(position)
{
}

// Builds the text from whichever position fields are set. Offset 12 with message "x" gives
// "Invalid KSON at offset 12: x"; with no field set the " at " part is left out.
const char* TBadStream::what() const noexcept
{
    NPrivateStringBuilder::TStringBuilder text;
    text << "Invalid KSON";
    if (Position_.Offset || Position_.Line || Position_.Column) {
        text << " at ";
        const char* separator = "";
        // The test asks whether the offset is set, not whether it is nonzero, so a failure at the
        // very start prints "offset 0".
        if (Position_.Offset) {
            text << "offset " << *Position_.Offset;
            separator = ", ";
        }
        if (Position_.Line) {
            text << separator << "line " << *Position_.Line;
            separator = ", ";
        }
        if (Position_.Column) {
            text << separator << "column " << *Position_.Column;
        }
    }
    text << ": " << Message_;
    // The text moves into a member because the returned pointer must outlive the local builder;
    // the member is mutable since what() is const.
    FormattedMessage_ = std::move(static_cast<TString&>(text));
    return FormattedMessage_.c_str();
}

} // namespace NException
} // namespace NKsonPull

using namespace NKsonPull;

template <>
void Out<EEventType>(IOutputStream& out, EEventType value)
{
    // Indexed by the enumerator's number, so the names must stay in the order of EEventType: Key
    // is 8 and finds the ninth name. A new kind needs its name at the matching place.
    static constexpr const char* names[] = {"BeginStream", "EndStream", "BeginList", "EndList", "BeginMap",
        "EndMap", "BeginAttributes", "EndAttributes", "Key", "Scalar"};
    out << names[static_cast<int>(value)];
}

template <>
void Out<EScalarType>(IOutputStream& out, EScalarType value)
{
    static constexpr const char* names[] = {"Entity", "Boolean", "Int64", "UInt64", "Float64", "String"};
    out << names[static_cast<int>(value)];
}

template <>
void Out<TScalar>(IOutputStream& out, const TScalar& value)
{
    out << '(' << value.Type();
    switch (value.Type()) {
        case EScalarType::Entity:
            break;
        case EScalarType::Boolean:
            out << (value.AsBoolean() ? " true" : " false");
            break;
        case EScalarType::Int64:
            out << ' ' << static_cast<long>(value.AsInt64());
            break;
        case EScalarType::UInt64:
            out << ' ' << static_cast<unsigned long>(value.AsUInt64());
            break;
        case EScalarType::Float64:
            out << ' ' << value.AsFloat64();
            break;
        case EScalarType::String:
            // Quoting escapes quotes, backslashes and control bytes, so a string with a line break
            // still prints on one line.
            out << ' ' << NKsonPull::NDetail::NCEscape::quote(value.AsString());
            break;
    }
    out << ')';
}

template <>
void Out<TEvent>(IOutputStream& out, const TEvent& value)
{
    out << '(' << value.Type();
    if (value.Type() == EEventType::Scalar) {
        out << ' ' << value.AsScalar();
    } else if (value.Type() == EEventType::Key) {
        out << ' ' << NKsonPull::NDetail::NCEscape::quote(value.AsString());
    }
    out << ')';
}
