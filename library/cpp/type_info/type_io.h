#pragma once

// The KSON form of logical types: a parameterless type is its kind's name as a
// string ("int8", "tz_date", ...); any other type is a map whose first key is
// "type_name", followed by the kind's own keys:
//
//   {"type_name" = "optional"; "item" = "int8"}
//   {"type_name" = "decimal"; "precision" = 10; "scale" = 2}
//   {"type_name" = "struct"; "members" = [{"name" = "a"; "type" = "bool"}]}
//
// Names of structs, tuples and variants are not part of the form; with tags left
// out, tagged types leave only their item. Writing and reading take no recursion
// proportional to the depth of a type on the writing side; the reader refuses types
// nested more than 100 levels deep.
//
//   TString text = NTi::NIo::SerializeKson(type.Get(), /*humanReadable*/ true, /*includeTags*/ true);
//   NTi::TTypePtr back = NTi::NIo::DeserializeKson(*NTi::HeapFactory(), text, /*deduplicate*/ true);

#include "type_factory.h"

#include <library/cpp/kson_pull/consumer.h>
#include <library/cpp/kson_pull/reader.h>

namespace NTi::NIo {

// Indented text (humanReadable) or binary KSON.
TString SerializeKson(const TType* type, bool humanReadable, bool includeTags);

// One whole stream: OnBeginStream, the events of the type, OnEndStream.
void SerializeKson(const TType* type, NKsonPull::IConsumer& consumer, bool includeTags);

// The events of the type only, to place it inside a larger stream.
void SerializeKsonMultiple(const TType* type, NKsonPull::IConsumer& consumer, bool includeTags);

// The type that the Node document `data` holds, owned by factory (or a singleton).
// A failed read leaves nothing in factory.
TTypePtr DeserializeKson(ITypeFactory& factory, TStringBuf data, bool deduplicate);
TTypePtr DeserializeKson(ITypeFactory& factory, NKsonPull::TReader& reader, bool deduplicate);

// The one type of a whole stream, owned by the pool.
const TType* DeserializeKsonRaw(IPoolTypeFactory& factory, NKsonPull::TReader& reader);

// The next type of the stream, or null where the stream ends; reads the types of a
// ListFragment stream one by one.
const TType* DeserializeKsonMultipleRaw(IPoolTypeFactory& factory, NKsonPull::TReader& reader);

} // namespace NTi::NIo
