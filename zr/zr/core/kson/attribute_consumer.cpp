/*
 * Two forwarding consumers that delay part of the output until it is known to be needed. The
 * fragment consumer opens the attribute brackets on the first key, non-empty raw piece or future,
 * and closes them in its destructor, so its lifetime must end before the underlying consumer gets
 * the next event. The value consumer holds back its key until the first event, or moves the key
 * into the mapped result of a future. Each keeps one flag for this and passes the other events on
 * unchanged.
 */
#include "attribute_consumer.h"
#include "writer.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/stream/str.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TAttributeFragmentConsumer::TAttributeFragmentConsumer(IAsyncKsonConsumer* underlyingConsumer)
    : UnderlyingConsumer_(underlyingConsumer)
{ }

// Calls the underlying consumer, which must therefore still be alive here.
TAttributeFragmentConsumer::~TAttributeFragmentConsumer()
{
    End();
}

// Safe to repeat: HasAttributes_ lets only the first call through, so callers need not know
// whether the brackets are open.
void TAttributeFragmentConsumer::Begin()
{
    if (!HasAttributes_) {
        UnderlyingConsumer_->OnBeginAttributes();
        HasAttributes_ = true;
    }
}

void TAttributeFragmentConsumer::End()
{
    if (HasAttributes_) {
        UnderlyingConsumer_->OnEndAttributes();
    }
}

// Scalars and nested structure do not call Begin, as they follow a key that has already opened the
// brackets.
void TAttributeFragmentConsumer::OnStringScalar(TStringBuf value)
{
    UnderlyingConsumer_->OnStringScalar(value);
}

void TAttributeFragmentConsumer::OnInt64Scalar(int64_t value)
{
    UnderlyingConsumer_->OnInt64Scalar(value);
}

void TAttributeFragmentConsumer::OnUint64Scalar(uint64_t value)
{
    UnderlyingConsumer_->OnUint64Scalar(value);
}

void TAttributeFragmentConsumer::OnDoubleScalar(double value)
{
    UnderlyingConsumer_->OnDoubleScalar(value);
}

void TAttributeFragmentConsumer::OnBooleanScalar(bool value)
{
    UnderlyingConsumer_->OnBooleanScalar(value);
}

void TAttributeFragmentConsumer::OnEntity()
{
    UnderlyingConsumer_->OnEntity();
}

void TAttributeFragmentConsumer::OnBeginList()
{
    UnderlyingConsumer_->OnBeginList();
}

void TAttributeFragmentConsumer::OnListItem()
{
    UnderlyingConsumer_->OnListItem();
}

void TAttributeFragmentConsumer::OnEndList()
{
    UnderlyingConsumer_->OnEndList();
}

void TAttributeFragmentConsumer::OnBeginMap()
{
    UnderlyingConsumer_->OnBeginMap();
}

// Keys of nested maps come through here too; by then the outer key has opened the brackets and
// Begin does nothing.
void TAttributeFragmentConsumer::OnKeyedItem(TStringBuf key)
{
    Begin();
    UnderlyingConsumer_->OnKeyedItem(key);
}

void TAttributeFragmentConsumer::OnEndMap()
{
    UnderlyingConsumer_->OnEndMap();
}

void TAttributeFragmentConsumer::OnBeginAttributes()
{
    UnderlyingConsumer_->OnBeginAttributes();
}

void TAttributeFragmentConsumer::OnEndAttributes()
{
    UnderlyingConsumer_->OnEndAttributes();
}

void TAttributeFragmentConsumer::OnRaw(TStringBuf kson, EKsonType type)
{
    // Checked before Begin, otherwise an empty fragment would leave "<>" in the output.
    if (kson.empty()) {
        return;
    }
    Begin();
    UnderlyingConsumer_->OnRaw(kson, type);
}

void TAttributeFragmentConsumer::OnRaw(TFuture<TKsonString> asyncStr)
{
    // Whether the fragment is empty is not known yet, so the brackets open regardless; an empty
    // result then gives "<>".
    Begin();
    UnderlyingConsumer_->OnRaw(std::move(asyncStr));
}

////////////////////////////////////////////////////////////////////////////////

TAttributeValueConsumer::TAttributeValueConsumer(IAsyncKsonConsumer* underlyingConsumer, TString key)
    : UnderlyingConsumer_(underlyingConsumer)
    , Key_(std::move(key))
{ }

// Every event calls this first, but only the first one sends the key. It goes straight to the
// underlying consumer, because this class's own OnKeyedItem would call back here with the flag
// still set.
void TAttributeValueConsumer::ProduceKeyIfNeeded()
{
    if (KeyPending_) {
        UnderlyingConsumer_->OnKeyedItem(Key_);
        KeyPending_ = false;
    }
}

void TAttributeValueConsumer::OnStringScalar(TStringBuf value)
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnStringScalar(value);
}

void TAttributeValueConsumer::OnInt64Scalar(int64_t value)
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnInt64Scalar(value);
}

void TAttributeValueConsumer::OnUint64Scalar(uint64_t value)
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnUint64Scalar(value);
}

void TAttributeValueConsumer::OnDoubleScalar(double value)
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnDoubleScalar(value);
}

void TAttributeValueConsumer::OnBooleanScalar(bool value)
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnBooleanScalar(value);
}

void TAttributeValueConsumer::OnEntity()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnEntity();
}

void TAttributeValueConsumer::OnBeginList()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnBeginList();
}

void TAttributeValueConsumer::OnListItem()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnListItem();
}

void TAttributeValueConsumer::OnEndList()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnEndList();
}

void TAttributeValueConsumer::OnBeginMap()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnBeginMap();
}

void TAttributeValueConsumer::OnKeyedItem(TStringBuf key)
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnKeyedItem(key);
}

void TAttributeValueConsumer::OnEndMap()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnEndMap();
}

void TAttributeValueConsumer::OnBeginAttributes()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnBeginAttributes();
}

void TAttributeValueConsumer::OnEndAttributes()
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnEndAttributes();
}

// Unlike the fragment consumer, empty bytes still count as a value here and bring out the key.
void TAttributeValueConsumer::OnRaw(TStringBuf kson, EKsonType type)
{
    ProduceKeyIfNeeded();
    UnderlyingConsumer_->OnRaw(kson, type);
}

void TAttributeValueConsumer::OnRaw(TFuture<TKsonString> asyncStr)
{
    // The key is already out, so this future is a part of the value, such as a list item, and
    // needs no mapping.
    if (!KeyPending_) {
        UnderlyingConsumer_->OnRaw(std::move(asyncStr));
        return;
    }
    // The key is copied into the callback, which may run after this object is gone. A failed
    // future skips the callback and passes its error on.
    UnderlyingConsumer_->OnRaw(asyncStr.Apply([key = Key_](const TKsonString& str) {
        if (!str) {
            // Empty but not null, so a writer joining the segments adds no bytes for this
            // attribute.
            return TKsonString(TString(), EKsonType::MapFragment);
        }
        // Only a node can stand after "key="; a fragment could hold several items or none.
        ZR_VERIFY(str.GetType() == EKsonType::Node);
        TStringStream stream;
        {
            // As a map fragment the item ends with its own ';', and TAsyncKsonWriter adds one only
            // after nodes. Key size with value 5 gives \x01\x08size=5; in full.
            TBufferedBinaryKsonWriter writer(&stream, EKsonType::MapFragment, /*enableRaw*/ true);
            writer.OnKeyedItem(key);
            writer.OnRaw(str);
            // The bytes must reach the stream before it is read below.
            writer.Flush();
        }
        return TKsonString(stream.Str(), EKsonType::MapFragment);
    }));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
