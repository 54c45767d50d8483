#pragma once

// Deserialize overloads that read one scalar value straight from a pull-parser cursor
// (int, long, double, TString, bool, TDuration, TInstant, TGuid, enums by their
// underscore-case text, sets and lists of strings), skipping one attribute map in front of it and
// leaving the cursor on the item after the value; and the
// attribute-skipping helpers that cursor readers share. Stateless; the cursor is used by
// one thread at a time.

#include "pull_parser.h"

#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/string/enum.h>

#include <util/datetime/base.h>
#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <vector>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! Skips the attribute map at the cursor (which must stand on BeginAttributes); throws
//! "Repeated attributes are not allowed" when another attribute map follows.
void SkipAttributes(TKsonPullParserCursor* cursor);

//! SkipAttributes when the cursor stands on BeginAttributes; otherwise nothing.
void MaybeSkipAttributes(TKsonPullParserCursor* cursor);

void Deserialize(int& value, TKsonPullParserCursor* cursor);
void Deserialize(long& value, TKsonPullParserCursor* cursor);
void Deserialize(double& value, TKsonPullParserCursor* cursor);
void Deserialize(TString& value, TKsonPullParserCursor* cursor);
void Deserialize(bool& value, TKsonPullParserCursor* cursor);
//! Integers and doubles are milliseconds; strings take the duration text form.
void Deserialize(TDuration& value, TKsonPullParserCursor* cursor);
//! Integers and doubles are milliseconds since the epoch; strings are ISO 8601.
void Deserialize(TInstant& value, TKsonPullParserCursor* cursor);
void Deserialize(TGuid& value, TKsonPullParserCursor* cursor);
//! A list of strings (or, at the start of a list fragment, the whole fragment); a repeated
//! string is kept once. The set is cleared first and may be left partly filled on failure.
void Deserialize(THashSet<TString>& value, TKsonPullParserCursor* cursor);
//! A list of strings in their order, repeats kept; otherwise as the set above.
void Deserialize(std::vector<TString>& value, TKsonPullParserCursor* cursor);

//! A string item holding the enum's underscore-case text (ParseEnum); another item throws
//! "Cannot parse "enum"; ..." and leaves the cursor where it is.
template <class T>
    requires TEnumTraits<T>::IsEnum
void Deserialize(T& value, TKsonPullParserCursor* cursor)
{
    MaybeSkipAttributes(cursor);
    if (cursor->GetCurrent().GetType() != EKsonItemType::StringValue) {
        ThrowUnexpectedKsonTokenException("enum", *cursor, {EKsonItemType::StringValue});
    }
    value = ParseEnum<T>(cursor->GetCurrent().UncheckedAsString());
    cursor->Next();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
