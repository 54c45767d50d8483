/*
 * Carries the value of an unknown key into a binary KSON writer, deciding anew at each map key and
 * list item below it. The path stack follows the position, Decide asks the resolver about that
 * position, and the answer sends the coming value to the null consumer, to the checked writer, or
 * back to the OnMy handlers one level deeper. Both routes that keep data end in the same KSON
 * writer, so markers and values must reach it in event order. Raw pieces are parsed before they
 * pass, because that writer copies them unchanged.
 */
#include "protobuf_interop_unknown_fields.h"

#include "null_consumer.h"
#include "parser.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <cstring>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TRawCheckingKsonConsumer::TRawCheckingKsonConsumer(IKsonConsumer* underlying)
    : Underlying_(underlying)
{ }

void TRawCheckingKsonConsumer::OnStringScalar(TStringBuf value)
{
    Underlying_->OnStringScalar(value);
}

void TRawCheckingKsonConsumer::OnInt64Scalar(int64_t value)
{
    Underlying_->OnInt64Scalar(value);
}

void TRawCheckingKsonConsumer::OnUint64Scalar(uint64_t value)
{
    Underlying_->OnUint64Scalar(value);
}

void TRawCheckingKsonConsumer::OnDoubleScalar(double value)
{
    Underlying_->OnDoubleScalar(value);
}

void TRawCheckingKsonConsumer::OnBooleanScalar(bool value)
{
    Underlying_->OnBooleanScalar(value);
}

void TRawCheckingKsonConsumer::OnEntity()
{
    Underlying_->OnEntity();
}

void TRawCheckingKsonConsumer::OnBeginList()
{
    Underlying_->OnBeginList();
}

void TRawCheckingKsonConsumer::OnListItem()
{
    Underlying_->OnListItem();
}

void TRawCheckingKsonConsumer::OnEndList()
{
    Underlying_->OnEndList();
}

void TRawCheckingKsonConsumer::OnBeginMap()
{
    Underlying_->OnBeginMap();
}

void TRawCheckingKsonConsumer::OnKeyedItem(TStringBuf key)
{
    Underlying_->OnKeyedItem(key);
}

void TRawCheckingKsonConsumer::OnEndMap()
{
    Underlying_->OnEndMap();
}

void TRawCheckingKsonConsumer::OnBeginAttributes()
{
    Underlying_->OnBeginAttributes();
}

void TRawCheckingKsonConsumer::OnEndAttributes()
{
    Underlying_->OnEndAttributes();
}

void TRawCheckingKsonConsumer::OnRaw(TStringBuf kson, EKsonType type)
{
    // The check must finish before the piece is passed on, since a throw after a partial copy
    // would leave broken bytes in the underlying writer.
    ValidateKson(kson, type);
    Underlying_->OnRaw(kson, type);
}

void ValidateKson(TStringBuf kson, EKsonType type)
{
    TKsonParserConfig config;
    config.MaxNestingLevel = 256;
    // The piece must first parse as its own type. Brackets alone would let too much through: "1;2"
    // is no single node, yet "[1;2]" is a well-formed list.
    ParseKsonStringBuffer(kson, type, GetNullKsonConsumer(), config);

    // The parser takes NUL bytes after a whole input for its end; where the copy will
    // stand, inside a map or list, they are garbage. So a piece with NUL bytes, and every
    // fragment, is parsed again in the place of an item.
    if (type != EKsonType::Node || std::memchr(kson.data(), 0, kson.size())) {
        // Indexed by the numeric value of EKsonType, so the order here must follow that enum. A
        // map fragment such as "a=1" is parsed again as "{a=1}".
        static constexpr TStringBuf Brackets[] = {"[]", "[]", "{}"};
        auto brackets = Brackets[static_cast<int>(type)];
        TString wrapped;
        wrapped.reserve(kson.size() + 2);
        wrapped.push_back(brackets[0]);
        wrapped.append(kson.data(), kson.size());
        wrapped.push_back(brackets[1]);
        // The added brackets are one more level, so the limit grows by one and a piece nested
        // exactly 256 deep still passes.
        config.MaxNestingLevel = 257;
        ParseKsonStringBuffer(wrapped, EKsonType::Node, GetNullKsonConsumer(), config);
    }
}

////////////////////////////////////////////////////////////////////////////////

TForwardingUnknownKsonFieldValueWriter::TForwardingUnknownKsonFieldValueWriter(
    TBufferedBinaryKsonWriter& ksonWriter,
    const TUnknownKsonFieldModeResolver& modeResolver)
    : ModeResolver_(modeResolver)
    , KsonWriter_(ksonWriter)
    , CheckedKsonWriter_(&ksonWriter)
{
    // Decide calls the resolver without testing it, so an empty one has to stop here.
    ZR_VERIFY(ModeResolver_);
}

NKPath::TKPathStack& TForwardingUnknownKsonFieldValueWriter::MutableKPathStack()
{
    return KPathStack_;
}

void TForwardingUnknownKsonFieldValueWriter::ResetMode()
{
    Mode_ = EUnknownKsonFieldsMode::Forward;
}

void TForwardingUnknownKsonFieldValueWriter::Flush()
{
    KsonWriter_.Flush();
}

template <class TWriteMarker>
void TForwardingUnknownKsonFieldValueWriter::Decide(const TWriteMarker& writeMarker)
{
    // The path must already end with the new key or index. For {a=1;b=2} with Skip for "a" and
    // Keep for "b" the output is {b=2}; if both are skipped, an empty map remains.
    Mode_ = ModeResolver_(KPathStack_.GetPath());
    switch (Mode_) {
        case EUnknownKsonFieldsMode::Skip:
            // The marker is left out together with the value; a key or item marker with no value
            // after it would be malformed KSON.
            Forward(GetNullKsonConsumer());
            break;
        case EUnknownKsonFieldsMode::Fail:
            // This call does not return, so control cannot fall into the Keep case.
            ThrowUnknownField();
        case EUnknownKsonFieldsMode::Keep:
            // The marker has to precede the value, and the value's events start to flow only after
            // this handler returns.
            writeMarker();
            Forward(&CheckedKsonWriter_);
            break;
        case EUnknownKsonFieldsMode::Forward:
            // The value's own events keep coming here.
            writeMarker();
            break;
        default:
            ZR_ABORT();
    }
}

void TForwardingUnknownKsonFieldValueWriter::ThrowUnknownField()
{
    auto fieldName = KPathStack_.TryGetStringifiedLastPathToken().value_or(TString());
    auto path = KPathStack_.GetPath();
    // The full path is saved above for the error attribute; popping the last token then makes the
    // message name the enclosing position. The stack stays shortened, which does no harm because
    // the owner assigns it anew before each use.
    KPathStack_.Pop();
    THROW_ERROR_EXCEPTION("Unknown field %Qv at %v", fieldName, KPathStack_.GetHumanReadablePath())
        << TErrorAttribute("kpath", path);
}

void TForwardingUnknownKsonFieldValueWriter::OnLeaf()
{
    // Kept and skipped values are routed away whole: a leaf arrives here only at a
    // Forward position, which asks for keys or items to decide on.
    if (Mode_ != EUnknownKsonFieldsMode::Keep) {
        ThrowUnknownField();
    }
}

void TForwardingUnknownKsonFieldValueWriter::OnMyStringScalar(TStringBuf value)
{
    OnLeaf();
    KsonWriter_.OnStringScalar(value);
}

void TForwardingUnknownKsonFieldValueWriter::OnMyInt64Scalar(int64_t value)
{
    OnLeaf();
    KsonWriter_.OnInt64Scalar(value);
}

void TForwardingUnknownKsonFieldValueWriter::OnMyUint64Scalar(uint64_t value)
{
    OnLeaf();
    KsonWriter_.OnUint64Scalar(value);
}

void TForwardingUnknownKsonFieldValueWriter::OnMyDoubleScalar(double value)
{
    OnLeaf();
    KsonWriter_.OnDoubleScalar(value);
}

void TForwardingUnknownKsonFieldValueWriter::OnMyBooleanScalar(bool value)
{
    OnLeaf();
    KsonWriter_.OnBooleanScalar(value);
}

void TForwardingUnknownKsonFieldValueWriter::OnMyEntity()
{
    OnLeaf();
    KsonWriter_.OnEntity();
}

void TForwardingUnknownKsonFieldValueWriter::OnMyBeginList()
{
    KsonWriter_.OnBeginList();
    // OnMyListItem increases the index before it decides, so starting from -1 gives the first item
    // index 0.
    KPathStack_.Push(-1);
}

void TForwardingUnknownKsonFieldValueWriter::OnMyListItem()
{
    KPathStack_.IncreaseLastIndex();
    Decide([&] { KsonWriter_.OnListItem(); });
}

void TForwardingUnknownKsonFieldValueWriter::OnMyEndList()
{
    KPathStack_.Pop();
    KsonWriter_.OnEndList();
}

void TForwardingUnknownKsonFieldValueWriter::OnMyBeginMap()
{
    KsonWriter_.OnBeginMap();
    // A placeholder that the first key replaces.
    KPathStack_.Push(TString());
}

void TForwardingUnknownKsonFieldValueWriter::OnMyKeyedItem(TStringBuf key)
{
    // The placeholder of OnMyBeginMap, or the previous key, gives way.
    KPathStack_.Pop();
    KPathStack_.Push(TString(key));
    Decide([&] { KsonWriter_.OnKeyedItem(key); });
}

void TForwardingUnknownKsonFieldValueWriter::OnMyEndMap()
{
    KPathStack_.Pop();
    KsonWriter_.OnEndMap();
}

void TForwardingUnknownKsonFieldValueWriter::OnMyBeginAttributes()
{
    KsonWriter_.OnBeginAttributes();
    // Attributes are a run of key-value pairs without braces, hence the map fragment type. No mode
    // is resolved for them, and Mode_ stays as it was for the value that follows.
    Forward(&CheckedKsonWriter_, nullptr, EKsonType::MapFragment);
}

void TForwardingUnknownKsonFieldValueWriter::OnMyEndAttributes()
{
    KsonWriter_.OnEndAttributes();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
