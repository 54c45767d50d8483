/*
 * Carries size changes from a leaf to the root: a link turns a field's new size into a difference
 * for its parent, and each record reports its own new size to the link above.
 */
#include "proto_weighing.h"

#include <google/protobuf/io/coded_stream.h>

namespace NMeldrin::NPW {
size_t SizeOf(uint64_t value) noexcept
{
    return google::protobuf::io::CodedOutputStream::VarintSize64(value);
}

size_t SizeOf(uint32_t value) noexcept
{
    return google::protobuf::io::CodedOutputStream::VarintSize32(value);
}

void TFieldLink::SetValueSize(bool empty, size_t size) noexcept
{
    const int32_t next = (empty && !Repeated) ? 0 : static_cast<int32_t>(TagSize + size);
    const int32_t delta = next - ValueSize;
    ValueSize = next;
    Parent->IncSize(delta);
}

void TLengthDelimited::IncSize(int32_t delta) noexcept
{
    ByteSize += delta;
    if (Link.Defined()) {
        // The length prefix can grow as well: content going from 127 to 128 bytes adds 2 to the
        // parent, since the varint takes a second byte.
        Link->SetValueSize(false, SizeOf(static_cast<uint32_t>(ByteSize)) + ByteSize);
    }
}

void TStringField::SetValue(const TString& value) noexcept
{
    Link.SetValueSize(value.empty(), value.size() + SizeOf(static_cast<uint32_t>(value.size())));
}
}
