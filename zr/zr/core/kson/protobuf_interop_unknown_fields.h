#pragma once

// TForwardingUnknownKsonFieldValueWriter: keeps the value of an unknown KSON key position
// by position. The protobuf writer routes the value of a key whose mode is Forward here;
// every nested map key and list item is resolved again with its own KPath: Skip drops it,
// Fail fails, Keep copies it whole, Forward copies its map or list and decides again
// inside. What is kept goes to a binary KSON writer. Attributes are copied whole.
//
// Before each value the owner assigns the enclosing path, pushes the key and resets the
// mode (MutableKPathStack, ResetMode); after it, Flush. One thread at a time.

#include "forwarding_consumer.h"
#include "protobuf_interop_options.h"
#include "writer.h"

#include <zr/zr/core/kpath/stack.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

// Forwards every event to another consumer, except that a raw piece is first parsed as
// KSON of its shape (nesting limit 256, into the null consumer): bytes that are not one
// well-formed piece never reach a writer that copies raw pieces unchanged.
class TRawCheckingKsonConsumer
    : public virtual IKsonConsumer
{
public:
    explicit TRawCheckingKsonConsumer(IKsonConsumer* underlying);

    using IKsonConsumer::OnRaw;

    void OnStringScalar(TStringBuf value) override;
    void OnInt64Scalar(int64_t value) override;
    void OnUint64Scalar(uint64_t value) override;
    void OnDoubleScalar(double value) override;
    void OnBooleanScalar(bool value) override;
    void OnEntity() override;
    void OnBeginList() override;
    void OnListItem() override;
    void OnEndList() override;
    void OnBeginMap() override;
    void OnKeyedItem(TStringBuf key) override;
    void OnEndMap() override;
    void OnBeginAttributes() override;
    void OnEndAttributes() override;
    void OnRaw(TStringBuf kson, EKsonType type) override;

private:
    IKsonConsumer* const Underlying_;
};

//! Throws the KSON parser's error unless the bytes are one well-formed piece of the type
//! nested at most 256 levels deep.
void ValidateKson(TStringBuf kson, EKsonType type);

////////////////////////////////////////////////////////////////////////////////

class TForwardingUnknownKsonFieldValueWriter
    : public TForwardingKsonConsumer
{
public:
    //! Both must outlive this object; an empty resolver is a fatal error.
    TForwardingUnknownKsonFieldValueWriter(
        TBufferedBinaryKsonWriter& ksonWriter,
        const TUnknownKsonFieldModeResolver& modeResolver);

    //! The position of the value about to come; the owner assigns it before each use.
    NKPath::TKPathStack& MutableKPathStack();

    //! The mode of the value about to come becomes Forward.
    void ResetMode();

    //! Moves everything written so far to the binary writer's output.
    void Flush();

protected:
    void OnMyStringScalar(TStringBuf value) override;
    void OnMyInt64Scalar(int64_t value) override;
    void OnMyUint64Scalar(uint64_t value) override;
    void OnMyDoubleScalar(double value) override;
    void OnMyBooleanScalar(bool value) override;
    void OnMyEntity() override;
    void OnMyBeginList() override;
    void OnMyListItem() override;
    void OnMyEndList() override;
    void OnMyBeginMap() override;
    void OnMyKeyedItem(TStringBuf key) override;
    void OnMyEndMap() override;
    void OnMyBeginAttributes() override;
    void OnMyEndAttributes() override;

private:
    NKPath::TKPathStack KPathStack_;
    const TUnknownKsonFieldModeResolver& ModeResolver_;
    TBufferedBinaryKsonWriter& KsonWriter_;
    // What kept values are routed to: the binary writer behind a check of raw pieces.
    TRawCheckingKsonConsumer CheckedKsonWriter_;
    EUnknownKsonFieldsMode Mode_ = EUnknownKsonFieldsMode::Forward;

    // Resolves the mode of the key or item just begun and acts on it; `writeMarker` writes
    // the key or the list item marker of what is kept.
    template <class TWriteMarker>
    void Decide(const TWriteMarker& writeMarker);
    // A leaf must be at a Keep position.
    void OnLeaf();
    [[noreturn]] void ThrowUnknownField();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
