/*
 * Turns the item under a pull-parser cursor into a C++ value. The scalar overloads share one
 * shape: step over an attribute map, check the item type, convert, and call Next only once the
 * conversion has succeeded, so a wrong type or a bad value throws with the cursor still on that
 * item. Numeric durations and instants go through one milliseconds-to-microseconds conversion with
 * range checks. Sets and vectors of strings share one reader, which takes either a list or a whole
 * list fragment and builds on the TString overload.
 */
#include "pull_parser_deserialize.h"

#include <library/cpp/zr/exception/exception.h>
#include <library/cpp/zr/string/bool_text.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

namespace {

// std::in_range compares the mathematical values, so mixed signedness is handled:
// 18446744073709551615 read as a 64-bit long is refused, where a plain cast would give -1. The
// failure is a TSimpleException, unlike the THROW_ERROR_EXCEPTION errors elsewhere in this file.
template <class TTarget, class TSource>
TTarget CheckedIntegralCast(TSource value)
{
    if (!std::in_range<TTarget>(value)) {
        throw TSimpleException(Format("Argument value %v is out of expected range", value));
    }
    return static_cast<TTarget>(value);
}

template <class T>
void DeserializeInteger(T& value, TKsonPullParserCursor* cursor, TStringBuf typeName)
{
    if (cursor->GetCurrent().GetType() == EKsonItemType::BeginAttributes) {
        SkipAttributes(cursor);
    }
    // Taken after the attributes are skipped, so that it describes the value and not the map in
    // front of it.
    const auto& item = cursor->GetCurrent();
    switch (item.GetType()) {
        case EKsonItemType::Int64Value:
            value = CheckedIntegralCast<T>(item.UncheckedAsInt64());
            break;
        case EKsonItemType::Uint64Value:
            value = CheckedIntegralCast<T>(item.UncheckedAsUint64());
            break;
        default:
            ThrowUnexpectedKsonTokenException(typeName, *cursor, {EKsonItemType::Int64Value, EKsonItemType::Uint64Value});
    }
    // Reached only after a successful conversion; a throw above leaves both the target and the
    // cursor's item as they were.
    cursor->Next();
}

//! Milliseconds (at least 0) to microseconds; NaN and values beyond the 64-bit
//! microsecond range fail instead of wrapping.
uint64_t MillisecondsToMicroseconds(double milliseconds)
{
    // Must be tested explicitly: NaN compares false with everything, so it would pass both checks
    // below and reach the integer cast, which is undefined for it.
    if (std::isnan(milliseconds)) {
        THROW_ERROR_EXCEPTION("Duration cannot be NaN");
    }
    if (milliseconds < 0) {
        THROW_ERROR_EXCEPTION("Duration cannot be negative");
    }
    // Infinity stays infinite here and is caught by the range check that follows.
    double microseconds = milliseconds * 1000.0;
    // 2^64: the first value that does not fit.
    if (microseconds >= 18446744073709551616.0) {
        THROW_ERROR_EXCEPTION("Duration of %g milliseconds is out of range", milliseconds);
    }
    // The cast drops the fraction of a microsecond: 1.5 ms gives exactly 1500, while 0.0004 ms
    // gives 0.
    return static_cast<uint64_t>(microseconds);
}

uint64_t MillisecondsToMicroseconds(uint64_t milliseconds)
{
    // Checked by division, since the product itself could wrap. The largest accepted input is
    // 18446744073709551, giving 18446744073709551000; one more would exceed the 64-bit maximum.
    if (milliseconds > std::numeric_limits<uint64_t>::max() / 1000) {
        THROW_ERROR_EXCEPTION("Duration of %v milliseconds is out of range", milliseconds);
    }
    return milliseconds * 1000;
}

uint64_t MillisecondsToMicroseconds(int64_t milliseconds)
{
    if (milliseconds < 0) {
        THROW_ERROR_EXCEPTION("Duration cannot be negative");
    }
    // The cast selects the unsigned overload; without it this function would call itself forever.
    // The sign check has to come first, because -1 would turn into 18446744073709551615.
    return MillisecondsToMicroseconds(static_cast<uint64_t>(milliseconds));
}

//! The microseconds of an integer or double item of milliseconds.
uint64_t NumericItemToMicroseconds(const TKsonItem& item)
{
    // The accessor's return type picks the overload, so integers are scaled exactly and never pass
    // through double.
    switch (item.GetType()) {
        case EKsonItemType::Int64Value:
            return MillisecondsToMicroseconds(item.UncheckedAsInt64());
        case EKsonItemType::Uint64Value:
            return MillisecondsToMicroseconds(item.UncheckedAsUint64());
        // Treats whatever is left as a double without checking, so callers must pass only the
        // three numeric item types, as the case labels in the TDuration and TInstant overloads
        // ensure.
        default:
            return MillisecondsToMicroseconds(item.UncheckedAsDouble());
    }
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

void SkipAttributes(TKsonPullParserCursor* cursor)
{
    cursor->SkipAttributes();
    if (cursor->GetCurrent().GetType() == EKsonItemType::BeginAttributes) {
        THROW_ERROR_EXCEPTION("Repeated attributes are not allowed");
    }
}

void MaybeSkipAttributes(TKsonPullParserCursor* cursor)
{
    if (cursor->GetCurrent().GetType() == EKsonItemType::BeginAttributes) {
        SkipAttributes(cursor);
    }
}

void Deserialize(int& value, TKsonPullParserCursor* cursor)
{
    DeserializeInteger(value, cursor, "int");
}

void Deserialize(long& value, TKsonPullParserCursor* cursor)
{
    DeserializeInteger(value, cursor, "long");
}

// Integers are accepted too, but those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
void Deserialize(double& value, TKsonPullParserCursor* cursor)
{
    MaybeSkipAttributes(cursor);
    const auto& item = cursor->GetCurrent();
    switch (item.GetType()) {
        case EKsonItemType::Int64Value:
            value = static_cast<double>(item.UncheckedAsInt64());
            break;
        case EKsonItemType::Uint64Value:
            value = static_cast<double>(item.UncheckedAsUint64());
            break;
        case EKsonItemType::DoubleValue:
            value = item.UncheckedAsDouble();
            break;
        default:
            ThrowUnexpectedKsonTokenException(
                "double",
                *cursor,
                {EKsonItemType::Int64Value, EKsonItemType::Uint64Value, EKsonItemType::DoubleValue});
    }
    cursor->Next();
}

void Deserialize(TString& value, TKsonPullParserCursor* cursor)
{
    MaybeSkipAttributes(cursor);
    const auto& item = cursor->GetCurrent();
    if (item.GetType() != EKsonItemType::StringValue) {
        ThrowUnexpectedKsonTokenException("string", *cursor, {EKsonItemType::StringValue});
    }
    // The text is copied into the target before the cursor moves on.
    value = TString(item.UncheckedAsString());
    cursor->Next();
}

void Deserialize(bool& value, TKsonPullParserCursor* cursor)
{
    MaybeSkipAttributes(cursor);
    const auto& item = cursor->GetCurrent();
    switch (item.GetType()) {
        case EKsonItemType::BooleanValue:
            value = item.UncheckedAsBoolean();
            break;
        case EKsonItemType::Int64Value:
        case EKsonItemType::Uint64Value: {
            // The unchecked accessor has to match the item's type, so each comparison below first
            // chooses between the signed and the unsigned one.
            bool isInt64 = item.GetType() == EKsonItemType::Int64Value;
            if (isInt64 ? item.UncheckedAsInt64() == 0 : item.UncheckedAsUint64() == 0) {
                value = false;
            } else if (isInt64 ? item.UncheckedAsInt64() == 1 : item.UncheckedAsUint64() == 1) {
                value = true;
            } else if (isInt64) {
                THROW_ERROR_EXCEPTION("Expected 0 or 1 but found %v", item.UncheckedAsInt64());
            } else {
                THROW_ERROR_EXCEPTION("Expected 0 or 1 but found %v", item.UncheckedAsUint64());
            }
            break;
        }
        case EKsonItemType::StringValue:
            value = ParseBool(item.UncheckedAsString());
            break;
        default:
            ThrowUnexpectedKsonTokenException("bool", *cursor, {EKsonItemType::BooleanValue, EKsonItemType::StringValue});
    }
    cursor->Next();
}

void Deserialize(TDuration& value, TKsonPullParserCursor* cursor)
{
    MaybeSkipAttributes(cursor);
    const auto& item = cursor->GetCurrent();
    switch (item.GetType()) {
        case EKsonItemType::Int64Value:
        case EKsonItemType::Uint64Value:
        case EKsonItemType::DoubleValue:
            value = TDuration::MicroSeconds(NumericItemToMicroseconds(item));
            break;
        case EKsonItemType::StringValue:
            value = TDuration::Parse(item.UncheckedAsString());
            break;
        default:
            ThrowUnexpectedKsonTokenException("TDuration", *cursor, {EKsonItemType::Int64Value, EKsonItemType::Uint64Value});
    }
    cursor->Next();
}

// Shares the duration conversion, so a numeric instant before the epoch is refused, and the
// messages speak of a duration.
void Deserialize(TInstant& value, TKsonPullParserCursor* cursor)
{
    MaybeSkipAttributes(cursor);
    const auto& item = cursor->GetCurrent();
    switch (item.GetType()) {
        case EKsonItemType::Int64Value:
        case EKsonItemType::Uint64Value:
        case EKsonItemType::DoubleValue:
            value = TInstant::MicroSeconds(NumericItemToMicroseconds(item));
            break;
        case EKsonItemType::StringValue:
            value = TInstant::ParseIso8601(item.UncheckedAsString());
            break;
        default:
            ThrowUnexpectedKsonTokenException(
                "TInstant",
                *cursor,
                {EKsonItemType::Int64Value, EKsonItemType::Uint64Value, EKsonItemType::StringValue});
    }
    cursor->Next();
}

void Deserialize(TGuid& value, TKsonPullParserCursor* cursor)
{
    MaybeSkipAttributes(cursor);
    const auto& item = cursor->GetCurrent();
    if (item.GetType() != EKsonItemType::StringValue) {
        ThrowUnexpectedKsonTokenException("GUID", *cursor, {EKsonItemType::StringValue});
    }
    value = TGuid::FromString(item.UncheckedAsString());
    cursor->Next();
}

namespace {

// Hands each string to the add callback in document order; the callback alone decides what happens
// to repeats.
template <class TAdd>
void DeserializeStrings(TKsonPullParserCursor* cursor, TAdd add)
{
    // Deserialize moves the cursor past the element, which is what advances the fragment loop
    // below; it also skips attributes on each element.
    auto readElement = [&](TKsonPullParserCursor* cursor) {
        TString element;
        Deserialize(element, cursor);
        add(std::move(element));
    };
    // Tried before anything else: a fragment has no enclosing list item, so its elements run until
    // EndOfStream, and the cursor is left there.
    if (cursor->TryConsumeFragmentStart()) {
        while (cursor->GetCurrent().GetType() != EKsonItemType::EndOfStream) {
            readElement(cursor);
        }
        return;
    }
    MaybeSkipAttributes(cursor);
    cursor->ParseList(readElement);
}

} // namespace

void Deserialize(THashSet<TString>& value, TKsonPullParserCursor* cursor)
{
    value.clear();
    // Elements go straight into the target, so if a later one fails, the earlier ones remain:
    // [a;1] throws with "a" already inserted.
    DeserializeStrings(cursor, [&](TString element) {
        value.insert(std::move(element));
    });
}

void Deserialize(std::vector<TString>& value, TKsonPullParserCursor* cursor)
{
    value.clear();
    DeserializeStrings(cursor, [&](TString element) {
        value.push_back(std::move(element));
    });
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
