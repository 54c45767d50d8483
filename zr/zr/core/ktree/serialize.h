#pragma once

// Serialize: writes one plain value as KSON events into a consumer, chosen by the value's
// type (integers, double, bool, strings, durations as milliseconds, instants and GUIDs as
// text, KSON strings as one raw event). Stateless; thread-safe.

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/misc/guid.h>

#include <util/datetime/base.h>
#include <util/generic/string.h>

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

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
