#pragma once

// Internals shared by the protobuf parser and the protobuf writer: the KPath of the
// position being converted and the checks every message gets when it ends.

#include "protobuf_interop.h"

#include <zr/zr/core/kpath/stack.h>

#include <library/cpp/zr/small_containers/compact_vector.h>

#include <cstdint>

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

//! The largest message, in bytes, that either direction handles: offsets and lengths are
//! signed 32-bit numbers, so 2^31 - 1 bytes and more are out of range.
constexpr int64_t MaxProtobufMessageSize = 2147483646;

using TFieldNumberList = TCompactVector<int, 16>;

//! The signed integer types of the wire format (the map keys that read as signed numbers).
bool IsSignedIntegralType(google::protobuf::FieldDescriptor::Type type);

class TProtobufTranscoderBase
{
protected:
    NKPath::TKPathStack KPathStack_;

    //! Ascending order.
    void SortFields(TFieldNumberList* numbers);
    //! The numbers sorted; fails with "Duplicate field %v" on the first one met twice.
    void ValidateNoFieldDuplicates(const TProtobufMessageType* type, const TFieldNumberList& numbers);
    //! The required numbers met, sorted and free of repeats; fails with "Missing required
    //! field %v" on the first required field of the type that is not among them.
    void ValidateRequiredFieldsPresent(const TProtobufMessageType* type, const TFieldNumberList& numbers);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail
