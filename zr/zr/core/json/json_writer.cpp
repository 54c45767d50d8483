/*
 * Turns KSON events into JSON text in two stages: the consumer chooses the JSON structure for a
 * node, and the writer turns the resulting calls into generator tokens and throws on every status
 * but Ok. In the consumer a value passes through optional "$type" or "$incomplete" keys, then
 * EnterNode, the value itself and LeaveNode. WrapperPending_ tells EnterNode that an object is
 * already open, and a stack remembers this for LeaveNode, so begin and end events must balance.
 * Text waits in the generator's buffer until Flush or the end of a list fragment's item.
 */
#include "json_writer.h"

#include "helpers.h"
#include "json_generator.h"

#include <zr/zr/core/kson/consumer.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/utf8_transcoder.h>

#include <util/string/cast.h>

#include <cmath>
#include <vector>

namespace NZR::NJson {

using namespace NKson;

namespace {

////////////////////////////////////////////////////////////////////////////////

void CheckStatus(EJsonGeneratorStatus status)
{
    switch (status) {
        case EJsonGeneratorStatus::Ok:
            return;
        case EJsonGeneratorStatus::KeysMustBeStrings:
            THROW_ERROR_EXCEPTION("JSON key must be a string");
        case EJsonGeneratorStatus::MaxDepthExceeded:
            THROW_ERROR_EXCEPTION("JSON maximal depth exceeded %v", TJsonGenerator::MaxDepth);
        case EJsonGeneratorStatus::InErrorState:
            THROW_ERROR_EXCEPTION("JSON: a generator function (yajl_gen_XXX) was called while in an error state");
        case EJsonGeneratorStatus::GenerationComplete:
            THROW_ERROR_EXCEPTION("Attempt to alter already completed JSON document");
        case EJsonGeneratorStatus::InvalidNumber:
            THROW_ERROR_EXCEPTION("Invalid floating point value in JSON");
        case EJsonGeneratorStatus::InvalidString:
            THROW_ERROR_EXCEPTION("Invalid UTF-8 string in JSON");
        default:
            THROW_ERROR_EXCEPTION("Yajl writer failed with code %v", static_cast<int>(status));
    }
}

// Keeps no nesting state of its own: the generator tracks it, and CheckStatus raises a misplaced
// token at the event that caused it.
class TJsonWriter
    : public IJsonWriter
{
public:
    TJsonWriter(IOutputStream* output, bool pretty)
        : Generator_(pretty)
        , Output_(output)
    { }

    using IKsonConsumer::OnRaw;

    void OnStringScalar(TStringBuf value) override
    {
        CheckStatus(Generator_.String(value));
    }

    void OnInt64Scalar(int64_t value) override
    {
        CheckStatus(Generator_.Integer(value));
    }

    void OnUint64Scalar(uint64_t value) override
    {
        CheckStatus(Generator_.UnsignedInteger(value));
    }

    void OnDoubleScalar(double value) override
    {
        CheckStatus(Generator_.Double(value));
    }

    void OnBooleanScalar(bool value) override
    {
        CheckStatus(Generator_.Bool(value));
    }

    void OnEntity() override
    {
        CheckStatus(Generator_.Null());
    }

    void OnBeginList() override
    {
        CheckStatus(Generator_.ArrayOpen());
    }

    // Nothing to send: the generator places the commas itself, so values may follow each other
    // inside a list even without this event.
    void OnListItem() override
    { }

    void OnEndList() override
    {
        CheckStatus(Generator_.ArrayClose());
    }

    void OnBeginMap() override
    {
        CheckStatus(Generator_.MapOpen());
    }

    void OnKeyedItem(TStringBuf key) override
    {
        CheckStatus(Generator_.String(key));
    }

    void OnEndMap() override
    {
        CheckStatus(Generator_.MapClose());
    }

    void OnBeginAttributes() override
    {
        THROW_ERROR_EXCEPTION("TJsonWriter does not support attributes");
    }

    void OnEndAttributes() override
    {
        THROW_ERROR_EXCEPTION("TJsonWriter does not support attributes");
    }

    void OnRaw(TStringBuf /*kson*/, EKsonType /*type*/) override
    {
        THROW_ERROR_EXCEPTION("TJsonWriter does not support OnRaw()");
    }

    void Flush() override
    {
        auto buffer = Generator_.GetBuffer();
        Output_->Write(buffer.data(), buffer.size());
        FlushedBytes_ += buffer.size();
        Generator_.Clear();
    }

    void StartNextValue() override
    {
        // The finished value has to reach the stream before its newline. Reset then takes the
        // generator out of its completed state; without it the next top-level value would throw
        // "Attempt to alter already completed JSON document".
        Flush();
        Generator_.Reset();
        Output_->Write('\n');
    }

    uint64_t GetWrittenByteCount() const override
    {
        return FlushedBytes_ + Generator_.GetBuffer().size();
    }

private:
    TJsonGenerator Generator_;
    IOutputStream* const Output_;
    uint64_t FlushedBytes_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

class TJsonConsumer
    : public TKsonConsumerBase
    , public IJsonConsumer
{
public:
    // Borrows the writer. Transcoder_ is initialized from Config_, not from the moved-from
    // parameter, which works only while Config_ is declared before Transcoder_.
    TJsonConsumer(IJsonWriter* writer, EKsonType type, TJsonFormatConfigPtr config)
        : Writer_(writer)
        , Type_(type)
        , Config_(std::move(config))
        , Transcoder_(Config_->EncodeUtf8)
    {
        if (Type_ == EKsonType::MapFragment) {
            THROW_ERROR_EXCEPTION("Map fragments are not supported by JSON");
        }
        // The mode is fixed here, once: later changes of these two options have no effect on this
        // consumer. When both are set, SupportInfinity wins and NaN is refused rather than written
        // as a string.
        if (Config_->SupportInfinity) {
            SpecialDoubleMode_ = 1;
        } else if (Config_->StringifyNanAndInfinity) {
            SpecialDoubleMode_ = 2;
        }
    }

    TJsonConsumer(std::unique_ptr<IJsonWriter> writer, EKsonType type, TJsonFormatConfigPtr config)
        : TJsonConsumer(writer.get(), type, std::move(config))
    {
        // Moving the unique_ptr keeps the object at the same address, so Writer_ stays valid. If
        // the delegated constructor throws, the parameter still owns the writer and frees it.
        OwnedWriter_ = std::move(writer);
    }

    using TKsonConsumerBase::OnRaw;

    void OnStringScalar(TStringBuf value) override
    {
        bool incomplete = false;
        // In Never mode strings pass whole, whatever the limit. The limit counts bytes before
        // transcoding, and only a longer string is cut: with a limit of 3, "value" becomes "val"
        // and is marked, while "val" stays unmarked.
        if (Config_->AttributesMode != EJsonAttributesMode::Never &&
            Config_->StringLengthLimit &&
            static_cast<int64_t>(value.size()) > *Config_->StringLengthLimit) {
            // A negative limit is raised to 0, since converted to an unsigned length it would be
            // huge and cut nothing.
            value = value.substr(0, std::max(*Config_->StringLengthLimit, 0));
            incomplete = true;
        }
        WriteStringScalarWithAttributes(value, "string", incomplete);
    }

    void OnInt64Scalar(int64_t value) override
    {
        // False means the value lies in dropped attributes; EnterNode must not run then either, or
        // the stack would gain an entry with no JSON behind it.
        if (!BeginScalar("int64")) {
            return;
        }
        EnterNode();
        if (Config_->Stringify) {
            WriteStringScalar(::ToString(value));
        } else {
            Writer_->OnInt64Scalar(value);
        }
        LeaveNode();
    }

    void OnUint64Scalar(uint64_t value) override
    {
        if (!BeginScalar("uint64")) {
            return;
        }
        EnterNode();
        if (Config_->Stringify) {
            WriteStringScalar(::ToString(value));
        } else {
            Writer_->OnUint64Scalar(value);
        }
        LeaveNode();
    }

    void OnDoubleScalar(double value) override
    {
        if (!BeginScalar("double")) {
            return;
        }
        EnterNode();
        // Stringify is tested first, so NaN and infinities become strings here whatever the
        // special mode is. This path formats the number itself, without the generator's trailing
        // ".0": 1. gives "1", not "1.0".
        if (Config_->Stringify) {
            char buffer[256];
            auto length = FloatToString(value, buffer, sizeof(buffer), PREC_AUTO, 0);
            WriteStringScalar(TStringBuf(buffer, length));
        } else if (std::isfinite(value)) {
            Writer_->OnDoubleScalar(value);
        } else {
            switch (SpecialDoubleMode_) {
                case 1:
                    if (std::isnan(value)) {
                        THROW_ERROR_EXCEPTION("Unexpected NaN encountered during JSON writing; consider \"stringify_nan_and_infinity\" config option");
                    }
                    Writer_->OnDoubleScalar(value);
                    break;
                case 2:
                    Writer_->OnStringScalar(std::isnan(value) ? "nan" : value > 0 ? "inf"
                                                                                  : "-inf");
                    break;
                default:
                    THROW_ERROR_EXCEPTION("Unexpected NaN or infinity encountered during JSON writing; consider using either \"support_infinity\" or \"stringify_nan_and_infinity\" config options");
            }
        }
        LeaveNode();
    }

    void OnBooleanScalar(bool value) override
    {
        if (!BeginScalar("boolean")) {
            return;
        }
        EnterNode();
        if (Config_->Stringify) {
            WriteStringScalar(value ? "true" : "false");
        } else {
            Writer_->OnBooleanScalar(value);
        }
        LeaveNode();
    }

    void OnEntity() override
    {
        // Entities, like lists and maps, skip BeginScalar, so they never get a "$type", even with
        // annotations on.
        if (!IsWriteAllowed()) {
            return;
        }
        EnterNode();
        Writer_->OnEntity();
        LeaveNode();
    }

    void OnBeginList() override
    {
        if (!IsWriteAllowed()) {
            return;
        }
        EnterNode();
        Writer_->OnBeginList();
    }

    void OnListItem() override
    {
        if (!IsWriteAllowed()) {
            return;
        }
        Writer_->OnListItem();
    }

    void OnEndList() override
    {
        if (!IsWriteAllowed()) {
            return;
        }
        // The list must close before LeaveNode, which may close the wrapper object around it and
        // start the next top-level value.
        Writer_->OnEndList();
        LeaveNode();
    }

    void OnBeginMap() override
    {
        if (!IsWriteAllowed()) {
            return;
        }
        EnterNode();
        Writer_->OnBeginMap();
    }

    void OnKeyedItem(TStringBuf key) override
    {
        if (!IsWriteAllowed()) {
            return;
        }
        // Escaping keeps keys of the data apart from the "$" keys written here: "$value" becomes
        // "$$value". It applies in every attributes mode, Never included.
        if (IsSpecialJsonKey(key)) {
            EscapedKey_.clear();
            EscapedKey_.push_back('$');
            EscapedKey_.append(key.data(), key.size());
            Writer_->OnKeyedItem(Transcoder_.Encode(EscapedKey_));
        } else {
            Writer_->OnKeyedItem(Transcoder_.Encode(key));
        }
    }

    void OnEndMap() override
    {
        if (!IsWriteAllowed()) {
            return;
        }
        Writer_->OnEndMap();
        LeaveNode();
    }

    void OnBeginAttributes() override
    {
        // A counter and not a flag, because attributes nest: in <a=<b=1>2>5 the inner end leaves
        // it at 1, so in Never mode the 2 is still dropped.
        ++AttributesDepth_;
        if (Config_->AttributesMode != EJsonAttributesMode::Never) {
            Writer_->OnBeginMap();
            Writer_->OnKeyedItem("$attributes");
            Writer_->OnBeginMap();
        }
    }

    void OnEndAttributes() override
    {
        --AttributesDepth_;
        if (Config_->AttributesMode != EJsonAttributesMode::Never) {
            Writer_->OnEndMap();
            // Only the attribute map has been closed. The wrapper around it is still open, and the
            // node that follows must continue it instead of starting a second object.
            WrapperPending_ = true;
        }
    }

    void Flush() override
    {
        Writer_->Flush();
    }

    void SetAnnotateWithTypesParameter(bool value) override
    {
        // Config_ is a const pointer to a mutable object. BeginScalar and
        // WriteStringScalarWithAttributes read the option on each call, so the next scalar already
        // follows the new value.
        Config_->AnnotateWithTypes = value;
    }

    void OnStringScalarWeightLimited(TStringBuf value, std::optional<int64_t> weightLimit) override
    {
        bool incomplete = false;
        // Unlike OnStringScalar, this cuts in Never mode too, but there the result carries no
        // "$incomplete" mark, as that mode writes no wrapper to put it in.
        if (weightLimit && static_cast<int64_t>(value.size()) > *weightLimit) {
            value = value.substr(0, std::max<int64_t>(*weightLimit, 0));
            incomplete = true;
        }
        WriteStringScalarWithAttributes(value, "string", incomplete);
    }

    void OnNodeWeightLimited(TStringBuf kson, std::optional<int64_t> weightLimit) override
    {
        if (weightLimit && static_cast<int64_t>(kson.size()) > *weightLimit) {
            // The size is that of the encoded KSON, not of the JSON: "[1;2]" takes 5 bytes, so a
            // limit of 3 replaces it and a limit of 5 does not. In Never mode the replacement is a
            // bare empty string.
            WriteStringScalarWithAttributes("", "any", /*incomplete*/ true);
        } else {
            OnRaw(kson, EKsonType::Node);
        }
    }

private:
    IJsonWriter* const Writer_;
    std::unique_ptr<IJsonWriter> OwnedWriter_;
    const EKsonType Type_;
    const TJsonFormatConfigPtr Config_;
    // 1: infinities as tokens; 2: NaN and infinities as strings; 0: neither.
    int SpecialDoubleMode_ = 0;
    TUtf8Transcoder Transcoder_;
    // One entry per node entered and not left: whether it stands in a wrapper object.
    std::vector<bool> HasUnfoldedStructureStack_;
    int AttributesDepth_ = 0;
    // A wrapper object is open for the next node and waits for its "$value" key.
    bool WrapperPending_ = false;
    int Depth_ = 0;
    TString EscapedKey_;

    // In Never mode, attributes and everything inside them vanish.
    bool IsWriteAllowed() const
    {
        return !(Config_->AttributesMode == EJsonAttributesMode::Never && AttributesDepth_ > 0);
    }

    void OpenWrapper()
    {
        if (!WrapperPending_) {
            Writer_->OnBeginMap();
            WrapperPending_ = true;
        }
    }

    void EnterNode()
    {
        switch (Config_->AttributesMode) {
            case EJsonAttributesMode::Never:
                WrapperPending_ = false;
                break;
            case EJsonAttributesMode::Always:
                // A wrapper opened for attributes, "$type" or "$incomplete" is taken as it is, so
                // an annotated scalar gets no empty "$attributes" even in Always mode.
                if (!WrapperPending_) {
                    Writer_->OnBeginMap();
                    Writer_->OnKeyedItem("$attributes");
                    Writer_->OnBeginMap();
                    Writer_->OnEndMap();
                    WrapperPending_ = true;
                }
                break;
            case EJsonAttributesMode::OnDemand:
                break;
        }
        // The flag moves to the stack, and clearing it lets child nodes start without a wrapper.
        // For <a=1>[5] in OnDemand mode the list pushes true and writes "$value", the 5 pushes
        // false, and the matching LeaveNode calls pop false and then true, so the wrapper closes
        // after the list.
        HasUnfoldedStructureStack_.push_back(WrapperPending_);
        if (WrapperPending_) {
            Writer_->OnKeyedItem("$value");
            WrapperPending_ = false;
        }
        ++Depth_;
    }

    void LeaveNode()
    {
        ZR_VERIFY(!HasUnfoldedStructureStack_.empty());
        if (HasUnfoldedStructureStack_.back()) {
            Writer_->OnEndMap();
        }
        HasUnfoldedStructureStack_.pop_back();
        --Depth_;
        // Attribute values of a top-level node also bring Depth_ back to 0, but their node is
        // still to come: in <a=1>5 the 1 is ruled out by AttributesDepth_ being 1, and the 5 ends
        // the line.
        if (Depth_ == 0 && Type_ == EKsonType::ListFragment && AttributesDepth_ == 0) {
            Writer_->StartNextValue();
        }
    }

    // The prefix of int64, uint64, double and boolean scalars: the type annotation.
    bool BeginScalar(TStringBuf typeName)
    {
        if (!IsWriteAllowed()) {
            return false;
        }
        if (Config_->AnnotateWithTypes && Config_->AttributesMode != EJsonAttributesMode::Never) {
            // Opens a wrapper or continues the one that attributes left, so the keys come in the
            // order "$attributes", "$type", "$value".
            OpenWrapper();
            Writer_->OnKeyedItem("$type");
            Writer_->OnStringScalar(typeName);
        }
        return true;
    }

    void WriteStringScalar(TStringBuf value)
    {
        Writer_->OnStringScalar(Transcoder_.Encode(value));
    }

    void WriteStringScalarWithAttributes(TStringBuf value, TStringBuf typeName, bool incomplete)
    {
        if (!IsWriteAllowed()) {
            return;
        }
        if (Config_->AttributesMode != EJsonAttributesMode::Never) {
            if (incomplete) {
                OpenWrapper();
                Writer_->OnKeyedItem("$incomplete");
                Writer_->OnBooleanScalar(true);
            }
            if (Config_->AnnotateWithTypes) {
                OpenWrapper();
                Writer_->OnKeyedItem("$type");
                Writer_->OnStringScalar(typeName);
            }
        }
        EnterNode();
        WriteStringScalar(value);
        LeaveNode();
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace

std::unique_ptr<IJsonWriter> CreateJsonWriter(IOutputStream* output, bool pretty)
{
    return std::make_unique<TJsonWriter>(output, pretty);
}

std::unique_ptr<IJsonConsumer> CreateJsonConsumer(IOutputStream* output, EKsonType type, TJsonFormatConfigPtr config)
{
    // The format has to be read here, before config is moved away in the next statement.
    auto writer = CreateJsonWriter(output, config->Format == EJsonFormat::Pretty);
    return std::make_unique<TJsonConsumer>(std::move(writer), type, std::move(config));
}

std::unique_ptr<IJsonConsumer> CreateJsonConsumer(IJsonWriter* writer, EKsonType type, TJsonFormatConfigPtr config)
{
    return std::make_unique<TJsonConsumer>(writer, type, std::move(config));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
