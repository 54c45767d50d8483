#pragma once

// Serialize: writes one plain value as KSON events into a consumer, chosen by the value's
// type (integers, double, bool, strings, durations as milliseconds, instants and GUIDs as
// text, KSON strings as one raw event, enums as their underscore-case text), and the
// containers of such values: an optional (empty: an entity), a vector (a list in stored
// order), a hash set (a list in ascending order) and a hash map (a map in ascending key
// order, so that equal containers write equal bytes). Stateless; thread-safe.

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/string/enum.h>

#include <util/datetime/base.h>
#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <optional>
#include <type_traits>
#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

void Serialize(int value, NKson::IKsonConsumer* consumer);
void Serialize(long value, NKson::IKsonConsumer* consumer);
void Serialize(unsigned short value, NKson::IKsonConsumer* consumer);
void Serialize(unsigned long value, NKson::IKsonConsumer* consumer);
void Serialize(double value, NKson::IKsonConsumer* consumer);
void Serialize(const TString& value, NKson::IKsonConsumer* consumer);
void Serialize(TStringBuf value, NKson::IKsonConsumer* consumer);
void Serialize(const char* value, NKson::IKsonConsumer* consumer);
void Serialize(bool value, NKson::IKsonConsumer* consumer);
//! Whole milliseconds, fractions dropped.
void Serialize(TDuration value, NKson::IKsonConsumer* consumer);
void Serialize(TInstant value, NKson::IKsonConsumer* consumer);
void Serialize(TGuid value, NKson::IKsonConsumer* consumer);
//! One raw event with the string's bytes and type; the string must not be null.
void Serialize(const NKson::TKsonString& value, NKson::IKsonConsumer* consumer);

template <class T>
    requires TEnumTraits<T>::IsEnum
void Serialize(T value, NKson::IKsonConsumer* consumer);

template <class T>
void Serialize(const std::optional<T>& value, NKson::IKsonConsumer* consumer);

template <class T, class A>
void Serialize(const std::vector<T, A>& value, NKson::IKsonConsumer* consumer);

template <class T, class H, class E, class A>
void Serialize(const THashSet<T, H, E, A>& value, NKson::IKsonConsumer* consumer);

template <class K, class V, class H, class E, class A>
void Serialize(const THashMap<K, V, H, E, A>& value, NKson::IKsonConsumer* consumer);

//! A configuration object (kson_serializable.h) writes its own map; a null pointer is an
//! entity. Declared here so that containers of such objects find it.
class TKsonSerializableLite;

template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void Serialize(const TIntrusivePtr<T>& value, NKson::IKsonConsumer* consumer);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

#define SERIALIZE_INL_H_
#include "serialize-inl.h"
#undef SERIALIZE_INL_H_
