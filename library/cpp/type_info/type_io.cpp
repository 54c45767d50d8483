/*
 * Converts types to KSON and back. Writing walks a type with an explicit stack and sends events to
 * a consumer, while reading pulls events from a reader and recurses once per nested type, up to a
 * fixed depth. A type without parameters is a plain string, and the others are maps with a
 * "type_name" key. The reader takes map keys in any order, so it collects the components first and
 * matches them to the kind when the map ends. The entry points at the bottom add stream framing,
 * the check that a stream holds exactly one type, and the move from a temporary pool into the
 * caller's factory.
 */
#include "builder.h"
#include "type_io.h"

#include <library/cpp/kson_pull/read_ops.h>
#include <library/cpp/kson_pull/writer.h>

#include <util/generic/hash.h>
#include <util/generic/vector.h>

#include <variant>

namespace NTi::NIo {

namespace {

// The array is indexed by the numeric value of the kind, with no range check, so its order must
// follow ETypeName exactly. The reader builds its lookup table from the same names, so a changed
// string alters both the output and the accepted input.
TStringBuf KindName(ETypeName kind) noexcept
{
    static constexpr TStringBuf names[] = {"bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
        "uint64", "float", "double", "string", "utf8", "date", "datetime", "timestamp", "tz_date", "tz_datetime",
        "tz_timestamp", "interval", "decimal", "json", "kson", "uuid", "void", "null", "optional", "list", "dict",
        "struct", "tuple", "variant", "tagged"};
    return names[static_cast<size_t>(kind)];
}

// --- writing -----------------------------------------------------------------------

// Writes the events of a type with an explicit stack of open containers, so that
// the depth of a type costs no native stack.
class TKsonSerializer
{
public:
    TKsonSerializer(NKsonPull::IConsumer& consumer, bool includeTags) noexcept
        : Consumer_(consumer)
        , IncludeTags_(includeTags)
    {
    }

    // Each pass either starts the next component of the innermost open container or closes that
    // container. For Optional(Bool), Enter opens the map and pushes a frame, the first pass writes
    // "item" and "bool", and the second finds index 1 equal to the child count and closes the map.
    void Write(const TType* type)
    {
        Enter(type);
        while (!Stack_.empty()) {
            const TType* container = Stack_.back().Type;
            const size_t index = Stack_.back().Next;
            if (index < ChildCount(container)) {
                // The frame is advanced before Enter, which may push onto the stack and reallocate
                // it. For the same reason the container and index are copied out above, not held
                // by reference.
                ++Stack_.back().Next;
                Enter(BeforeChild(container, index));
            } else {
                Stack_.pop_back();
                Close(container, index);
            }
        }
    }

private:
    // An open container and the index of its next component. When Next reaches the child count, it
    // is also the number of components written, which Close relies on.
    struct TFrame
    {
        const TType* Type;
        size_t Next;
    };

    // The struct or tuple whose members or elements a struct, tuple or variant lists.
    static const TType* ListSource(const TType* type) noexcept
    {
        return type->IsVariant() ? type->AsVariantRaw()->GetUnderlyingTypeRaw() : type;
    }

    // The default covers Optional, List and Tagged, which have one item each. Kinds without
    // components and Decimal never get here, because Enter writes them whole and pushes no frame.
    // An empty struct gives 0 and is closed on the next pass.
    static size_t ChildCount(const TType* type) noexcept
    {
        switch (type->GetTypeName()) {
            case ETypeName::Dict:
                return 2;
            case ETypeName::Struct:
            case ETypeName::Tuple:
            case ETypeName::Variant: {
                const TType* source = ListSource(type);
                return source->IsStruct() ? source->AsStructRaw()->GetMembers().size()
                                          : source->AsTupleRaw()->GetElements().size();
            }
            default:
                return 1;
        }
    }

    // Leaves the map open. Decimal ends it within Enter, and for a container Close does so after
    // the last component.
    void OpenMap(ETypeName kind)
    {
        Consumer_.OnBeginMap();
        Consumer_.OnKey("type_name");
        Consumer_.OnScalarString(KindName(kind));
    }

    // Writes the type, or opens it and leaves its components to the loop.
    void Enter(const TType* type)
    {
        // Without tags, a whole chain of them is skipped: Tagged(Tagged(String)) is written as
        // "string". The stripped type is the one pushed below, so no Tagged frame is on the stack
        // in this mode.
        if (!IncludeTags_) {
            while (type->IsTagged()) {
                type = type->AsTaggedRaw()->GetItemTypeRaw();
            }
        }
        const ETypeName kind = type->GetTypeName();
        switch (kind) {
            case ETypeName::Decimal:
                OpenMap(kind);
                Consumer_.OnKey("precision");
                Consumer_.OnScalarInt64(type->AsDecimalRaw()->GetPrecision());
                Consumer_.OnKey("scale");
                Consumer_.OnScalarInt64(type->AsDecimalRaw()->GetScale());
                Consumer_.OnEndMap();
                return;
            case ETypeName::Optional:
            case ETypeName::List:
            case ETypeName::Dict:
                OpenMap(kind);
                break;
            case ETypeName::Struct:
            case ETypeName::Tuple:
            case ETypeName::Variant:
                OpenMap(kind);
                // A variant has no key of its own for the underlying type: it lists that type's
                // members or elements directly, and the choice of key tells the reader which of
                // the two it was.
                Consumer_.OnKey(ListSource(type)->IsStruct() ? TStringBuf("members") : TStringBuf("elements"));
                Consumer_.OnBeginList();
                break;
            case ETypeName::Tagged:
                OpenMap(kind);
                Consumer_.OnKey("tag");
                Consumer_.OnScalarString(type->AsTaggedRaw()->GetTag());
                break;
            default:
                Consumer_.OnScalarString(KindName(kind));
                return;
        }
        Stack_.push_back({type, 0});
    }

    // Writes what stands before component `index` and returns the component.
    const TType* BeforeChild(const TType* type, size_t index)
    {
        switch (type->GetTypeName()) {
            case ETypeName::Optional:
                Consumer_.OnKey("item");
                return type->AsOptionalRaw()->GetItemTypeRaw();
            case ETypeName::List:
                Consumer_.OnKey("item");
                return type->AsListRaw()->GetItemTypeRaw();
            case ETypeName::Tagged:
                Consumer_.OnKey("item");
                return type->AsTaggedRaw()->GetItemTypeRaw();
            case ETypeName::Dict:
                if (index == 0) {
                    Consumer_.OnKey("key");
                    return type->AsDictRaw()->GetKeyTypeRaw();
                }
                Consumer_.OnKey("value");
                return type->AsDictRaw()->GetValueTypeRaw();
            default:
                break;
        }
        // The map around a member cannot be closed where it is opened, since the loop writes the
        // member's type in between. So each later member closes the map of the one before it, and
        // Close ends the last. With two members, index 1 closes the first map and Close the
        // second.
        if (index > 0) {
            Consumer_.OnEndMap();
        }
        Consumer_.OnBeginMap();
        const TType* source = ListSource(type);
        if (source->IsStruct()) {
            const auto& member = source->AsStructRaw()->GetMembers()[index];
            Consumer_.OnKey("name");
            Consumer_.OnScalarString(member.GetName());
            Consumer_.OnKey("type");
            return member.GetTypeRaw();
        }
        Consumer_.OnKey("type");
        return source->AsTupleRaw()->GetElements()[index].GetTypeRaw();
    }

    // Ends what is still open, innermost first: the last member's map, the list, then the type's
    // own map. With a count of 0 no member map was opened, so an extra OnEndMap would unbalance
    // the events.
    void Close(const TType* type, size_t count)
    {
        switch (type->GetTypeName()) {
            case ETypeName::Struct:
            case ETypeName::Tuple:
            case ETypeName::Variant:
                if (count > 0) {
                    Consumer_.OnEndMap();
                }
                Consumer_.OnEndList();
                break;
            default:
                break;
        }
        Consumer_.OnEndMap();
    }

    NKsonPull::IConsumer& Consumer_;
    bool IncludeTags_;
    TVector<TFrame> Stack_;
};

// --- reading -----------------------------------------------------------------------

constexpr size_t MaxDepth = 100;

// Being noreturn, it can end a switch case without a break: control does not run on into the next
// case.
[[noreturn]] void Fail(TStringBuf message)
{
    kthrow TDeserializationException() << message;
}

// Null means that the key has not been seen. This works because a nested ReadType throws at the
// end of the stream and does not return null.
struct TDictData
{
    const TType* Key = nullptr;
    const TType* Value = nullptr;
};

// Each of precision and scale is marked given or not; 0 is a valid scale.
struct TDecimalData
{
    TMaybe<uint8_t> Precision;
    TMaybe<uint8_t> Scale;
};

using TPendingData = std::variant<std::monostate, TDictData, TDecimalData, TStructBuilderRaw, TTupleBuilderRaw,
    TTaggedBuilderRaw>;

class TKsonDeserializer
{
public:
    TKsonDeserializer(IPoolTypeFactory* factory, NKsonPull::TReader* reader) noexcept
        : Factory_(factory)
        , Reader_(reader)
    {
    }

    // One type; null only when the stream ends at the top level.
    const TType* ReadType()
    {
        // The guard is set up before the depth check, and its destructor runs on each return and
        // throw, so the count matches the calls in progress even when a nested read fails.
        struct TDepthGuard
        {
            uint64_t& Depth;
            ~TDepthGuard()
            {
                --Depth;
            }
        } guard{++Depth_};
        if (Depth_ > MaxDepth) {
            Fail("types are nested too deep");
        }
        const NKsonPull::TEvent* event = &Reader_->NextEvent();
        // The first type read from a fresh reader may be preceded by the stream's opening event;
        // later types in the same stream are not.
        if (event->Type() == NKsonPull::EEventType::BeginStream) {
            event = &Reader_->NextEvent();
        }
        switch (event->Type()) {
            case NKsonPull::EEventType::EndStream:
                if (Depth_ == 1) {
                    return nullptr;
                }
                Fail("unexpected end of stream");
            case NKsonPull::EEventType::Scalar:
                if (event->AsScalar().Type() == NKsonPull::EScalarType::String) {
                    // A bare name goes through the same checks as a map, with nothing pending, so
                    // "int64" gives the shared type while "list" fails for want of an item.
                    return ReadTypeFromData(TypeNameStringToEnum(event->AsString()), TPendingData());
                }
                break;
            case NKsonPull::EEventType::BeginMap:
                return ReadTypeFromMap();
            default:
                break;
        }
        Fail("type must be either a string or a map");
    }

private:
    static ETypeName TypeNameStringToEnum(TStringBuf name)
    {
        // Built once, on first use, by running KindName over the kinds from 0 through
        // LAST_CONTAINER. The keys are views of string literals, so they stay valid as long as the
        // table does.
        static const THashMap<TStringBuf, ETypeName> dispatch = [] {
            THashMap<TStringBuf, ETypeName> table;
            for (int i = 0; i <= static_cast<int>(ETypeName::LAST_CONTAINER); ++i) {
                const auto kind = static_cast<ETypeName>(i);
                table.emplace(KindName(kind), kind);
            }
            return table;
        }();
        const auto it = dispatch.find(name);
        if (it == dispatch.end()) {
            kthrow TDeserializationException() << "unknown type " << TString(name).Quote();
        }
        return it->second;
    }

    // Collects keys until the map ends, and only then looks at the kind, so "item" may come before
    // "type_name". Each nested map has its own pending data, which keeps references into this one
    // valid while ReadType recurses.
    const TType* ReadTypeFromMap()
    {
        TMaybe<ETypeName> kind;
        TPendingData data;
        while (true) {
            const NKsonPull::TEvent& event = Reader_->NextEvent();
            if (event.Type() == NKsonPull::EEventType::EndMap) {
                break;
            }
            if (event.Type() != NKsonPull::EEventType::Key) {
                kthrow TDeserializationException() << "unexpected event " << event.Type();
            }
            const TStringBuf key = event.AsString();
            if (key == "type_name") {
                if (kind) {
                    Fail("duplicate key \"type_name\"");
                }
                kind = TypeNameStringToEnum(ReadString("\"type_name\""));
            } else if (key == "item") {
                // The builder is fetched before the item is read, so a misplaced or repeated
                // "item" is refused without parsing the type under it.
                auto& builder = Pending<TTaggedBuilderRaw>(data, "unexpected key \"item\"", *Factory_);
                if (builder.HasItem()) {
                    Fail("duplicate key \"item\"");
                }
                builder.SetItem(ReadType());
            } else if (key == "key" || key == "value") {
                const bool isKey = key == "key";
                auto& dict = Pending<TDictData>(data, isKey ? "unexpected key \"key\"" : "unexpected key \"value\"");
                const TType*& slot = isKey ? dict.Key : dict.Value;
                if (slot) {
                    Fail(isKey ? "duplicate key \"key\"" : "duplicate key \"value\"");
                }
                slot = ReadType();
            } else if (key == "members") {
                // Pending creates the builder before the list is read, so an empty list still
                // leaves a builder behind. That is how a struct with no members differs from one
                // whose "members" key is absent.
                ReadMembers(Pending<TStructBuilderRaw>(data, "unexpected key \"members\"", *Factory_));
            } else if (key == "elements") {
                ReadElements(Pending<TTupleBuilderRaw>(data, "unexpected key \"elements\"", *Factory_));
            } else if (key == "tag") {
                auto& builder = Pending<TTaggedBuilderRaw>(data, "unexpected key \"tag\"", *Factory_);
                if (builder.HasTag()) {
                    Fail("duplicate key \"tag\"");
                }
                builder.SetTag(ReadString("\"tag\""));
            } else if (key == "precision" || key == "scale") {
                // The key is a view into the current event, so what it says is settled here,
                // before ReadSmallInt advances the reader.
                const bool isPrecision = key == "precision";
                const TStringBuf what = isPrecision ? "\"precision\"" : "\"scale\"";
                // A precision is at least 1; a scale may be 0.
                const uint8_t minimum = isPrecision ? 1 : 0;
                if (std::holds_alternative<std::monostate>(data)) {
                    const uint8_t value = ReadSmallInt(what, minimum);
                    data = TDecimalData{};
                    (isPrecision ? std::get<TDecimalData>(data).Precision : std::get<TDecimalData>(data).Scale) = value;
                    continue;
                }
                auto& decimal = Pending<TDecimalData>(data, isPrecision ? "unexpected key \"precision\"" : "unexpected key \"scale\"");
                TMaybe<uint8_t>& slot = isPrecision ? decimal.Precision : decimal.Scale;
                if (slot) {
                    Fail(isPrecision ? "duplicate key \"precision\"" : "duplicate key \"scale\"");
                }
                slot = ReadSmallInt(what, minimum);
            } else {
                // An unknown key is accepted and its whole value passed over, nested content
                // included. Without the skip, the next turn of the loop would meet the value where
                // it expects a key or the end of the map.
                NKsonPull::NReadOps::SkipValue(*Reader_);
            }
        }
        if (!kind) {
            Fail("missing required key \"type_name\"");
        }
        return ReadTypeFromData(*kind, std::move(data));
    }

    // The pending data as T: made when empty, refused with `unexpected` when another alternative.
    template <class T, class... TArgs>
    static T& Pending(TPendingData& data, TStringBuf unexpected, TArgs&... args)
    {
        // The first component key fixes the alternative for the whole map. After "members" the
        // data holds a struct builder, so a following "item" asks for the tagged builder and is
        // refused, whatever "type_name" says.
        if (std::holds_alternative<std::monostate>(data)) {
            data.emplace<T>(args...);
        }
        if (!std::holds_alternative<T>(data)) {
            Fail(unexpected);
        }
        return std::get<T>(data);
    }

    // Checks that the collected data fits the kind, then creates the type. Data of another shape
    // counts as missing: a List given "key" and "value" is told that "item" is missing.
    const TType* ReadTypeFromData(ETypeName kind, TPendingData data)
    {
        switch (kind) {
            case ETypeName::Decimal: {
                auto* decimal = std::get_if<TDecimalData>(&data);
                if (!decimal) {
                    Fail("missing required keys \"precision\" and \"scale\" for type Decimal");
                }
                if (!decimal->Precision) {
                    Fail("missing required key \"precision\" for type Decimal");
                }
                if (!decimal->Scale) {
                    Fail("missing required key \"scale\" for type Decimal");
                }
                return Factory_->DecimalRaw(*decimal->Precision, *decimal->Scale);
            }
            case ETypeName::Optional:
            case ETypeName::List: {
                auto* holder = std::get_if<TTaggedBuilderRaw>(&data);
                // A tagged builder alone is not enough, since a "tag" key creates one without an
                // item.
                if (!holder || !holder->HasItem()) {
                    Fail(kind == ETypeName::Optional ? "missing required key \"item\" for type Optional"
                                                     : "missing required key \"item\" for type List");
                }
                const TType* item = *holder->GetItem();
                if (kind == ETypeName::Optional) {
                    return Factory_->OptionalRaw(item);
                }
                return Factory_->ListRaw(item);
            }
            case ETypeName::Dict: {
                auto* dict = std::get_if<TDictData>(&data);
                if (!dict) {
                    Fail("missing required keys \"key\" and \"value\" for type Dict");
                }
                if (!dict->Key) {
                    Fail("missing required key \"key\" for type Dict");
                }
                if (!dict->Value) {
                    Fail("missing required key \"value\" for type Dict");
                }
                return Factory_->DictRaw(dict->Key, dict->Value);
            }
            case ETypeName::Struct:
                if (auto* builder = std::get_if<TStructBuilderRaw>(&data)) {
                    return builder->BuildRaw();
                }
                Fail("missing required key \"members\" for type Struct");
            case ETypeName::Tuple:
                if (auto* builder = std::get_if<TTupleBuilderRaw>(&data)) {
                    return builder->BuildRaw();
                }
                Fail("missing required key \"elements\" for type Tuple");
            case ETypeName::Variant:
                // A variant is read from the same data as a struct or tuple, and whichever builder
                // is present decides what it is a variant over.
                if (auto* builder = std::get_if<TStructBuilderRaw>(&data)) {
                    return builder->BuildVariantRaw();
                }
                if (auto* builder = std::get_if<TTupleBuilderRaw>(&data)) {
                    return builder->BuildVariantRaw();
                }
                Fail("missing both keys \"members\" and \"elements\" for type Variant");
            case ETypeName::Tagged: {
                auto* builder = std::get_if<TTaggedBuilderRaw>(&data);
                if (!builder) {
                    Fail("missing required keys \"tag\" and \"item\" for type Tagged");
                }
                if (!builder->HasItem()) {
                    Fail("missing required key \"item\" for type Tagged");
                }
                if (!builder->HasTag()) {
                    Fail("missing required key \"tag\" for type Tagged");
                }
                return builder->BuildRaw();
            }
            default:
                // A kind without parameters must come with no component data: "int64" with an
                // "item" is refused, though keys unknown to the reader have already been skipped.
                if (!std::holds_alternative<std::monostate>(data)) {
                    kthrow TDeserializationException() << "unexpected key for type " << kind;
                }
                return SingletonOf(kind);
        }
    }

    // The macro expands to one case per parameterless kind. The result is a shared instance, so
    // the factory is not involved. Null is for the remaining kinds, which ReadTypeFromData handles
    // in cases of their own.
    static const TType* SingletonOf(ETypeName kind) noexcept
    {
        switch (kind) {
#define TI_SINGLETON_CASE(Name) \
    case ETypeName::Name: \
        return T##Name##Type::InstanceRaw();
            TI_FOR_EACH_PARAMETERLESS_KIND(TI_SINGLETON_CASE)
#undef TI_SINGLETON_CASE
            default:
                return nullptr;
        }
    }

    // Reads a list of maps, each with a "name" and a "type" in either order and unknown keys
    // skipped. The builder itself records which of the two the current member has, so AddMember
    // must clear both, or the next member would be taken for a duplicate.
    void ReadMembers(TStructBuilderRaw& builder)
    {
        if (Reader_->NextEvent().Type() != NKsonPull::EEventType::BeginList) {
            Fail("\"members\" must contain a list");
        }
        while (true) {
            const NKsonPull::EEventType item = Reader_->NextEvent().Type();
            if (item == NKsonPull::EEventType::EndList) {
                return;
            }
            if (item != NKsonPull::EEventType::BeginMap) {
                Fail("\"members\" must contain a list of maps");
            }
            while (true) {
                const NKsonPull::TEvent& event = Reader_->NextEvent();
                if (event.Type() == NKsonPull::EEventType::EndMap) {
                    if (!builder.HasMemberName()) {
                        Fail("missing required key \"name\"");
                    }
                    if (!builder.HasMemberType()) {
                        Fail("missing required key \"type\"");
                    }
                    builder.AddMember();
                    break;
                }
                if (event.Type() != NKsonPull::EEventType::Key) {
                    kthrow TDeserializationException() << "unexpected event " << event.Type();
                }
                if (event.AsString() == "name") {
                    if (builder.HasMemberName()) {
                        Fail("duplicate key \"name\"");
                    }
                    // The name is a view that ends at the reader's next event, and the member's
                    // type may be read after it, so this relies on the builder not holding on to
                    // the view.
                    builder.AddMemberName(ReadString("\"name\""));
                } else if (event.AsString() == "type") {
                    if (builder.HasMemberType()) {
                        Fail("duplicate key \"type\"");
                    }
                    builder.AddMemberType(ReadType());
                } else {
                    NKsonPull::NReadOps::SkipValue(*Reader_);
                }
            }
        }
    }

    // Works like ReadMembers, but an element needs only a "type". A "name" here is an unknown key
    // and is skipped.
    void ReadElements(TTupleBuilderRaw& builder)
    {
        if (Reader_->NextEvent().Type() != NKsonPull::EEventType::BeginList) {
            Fail("\"elements\" must contain a list");
        }
        while (true) {
            const NKsonPull::EEventType item = Reader_->NextEvent().Type();
            if (item == NKsonPull::EEventType::EndList) {
                return;
            }
            if (item != NKsonPull::EEventType::BeginMap) {
                Fail("\"elements\" must contain a list of maps");
            }
            while (true) {
                const NKsonPull::TEvent& event = Reader_->NextEvent();
                if (event.Type() == NKsonPull::EEventType::EndMap) {
                    if (!builder.HasElementType()) {
                        Fail("missing required key \"type\"");
                    }
                    builder.AddElement();
                    break;
                }
                if (event.Type() != NKsonPull::EEventType::Key) {
                    kthrow TDeserializationException() << "unexpected event " << event.Type();
                }
                if (event.AsString() == "type") {
                    if (builder.HasElementType()) {
                        Fail("duplicate key \"type\"");
                    }
                    builder.AddElementType(ReadType());
                } else {
                    NKsonPull::NReadOps::SkipValue(*Reader_);
                }
            }
        }
    }

    // Valid until the reader's next event.
    TStringBuf ReadString(TStringBuf what)
    {
        const NKsonPull::TEvent& event = Reader_->NextEvent();
        if (event.Type() != NKsonPull::EEventType::Scalar || event.AsScalar().Type() != NKsonPull::EScalarType::String) {
            kthrow TDeserializationException() << what << " must contain a string";
        }
        return event.AsString();
    }

    // Accepts only the signed integer scalar, in the range from minimum to 255. The range is
    // checked on the 64-bit value before the cast, so 256 is reported as too big and does not wrap
    // to 0.
    uint8_t ReadSmallInt(TStringBuf what, uint8_t minimum)
    {
        const NKsonPull::TEvent& event = Reader_->NextEvent();
        if (event.Type() != NKsonPull::EEventType::Scalar || event.AsScalar().Type() != NKsonPull::EScalarType::Int64) {
            kthrow TDeserializationException() << what << " must contain a signed integer";
        }
        const int64_t value = event.AsScalar().AsInt64();
        if (value < minimum) {
            kthrow TDeserializationException() << what
                                               << (minimum > 0 ? " must be greater than zero" : " must not be negative");
        }
        if (value > 255) {
            kthrow TDeserializationException() << what << " is too big";
        }
        return static_cast<uint8_t>(value);
    }

    // Both pointers are borrowed: the caller keeps the factory and the reader alive during the
    // read, and the factory for as long as the raw result is used.
    IPoolTypeFactory* Factory_;
    NKsonPull::TReader* Reader_;
    uint64_t Depth_ = 0;
};

} // namespace

TString SerializeKson(const TType* type, bool humanReadable, bool includeTags)
{
    TString result;
    auto stream = NKsonPull::NOutput::FromString(&result, 1024);
    NKsonPull::TWriter writer = humanReadable
        ? NKsonPull::MakePrettyTextWriter(std::move(stream), NKsonPull::EStreamType::Node, 4)
        : NKsonPull::MakeBinaryWriter(std::move(stream), NKsonPull::EStreamType::Node);
    SerializeKson(type, writer.GetConsumer(), includeTags);
    return result;
}

// Adds the stream's begin and end events around one type. A caller that puts several types into
// one stream sends those events itself and calls SerializeKsonMultiple for each type.
void SerializeKson(const TType* type, NKsonPull::IConsumer& consumer, bool includeTags)
{
    consumer.OnBeginStream();
    SerializeKsonMultiple(type, consumer, includeTags);
    consumer.OnEndStream();
}

void SerializeKsonMultiple(const TType* type, NKsonPull::IConsumer& consumer, bool includeTags)
{
    TKsonSerializer(consumer, includeTags).Write(type);
}

TTypePtr DeserializeKson(ITypeFactory& factory, TStringBuf data, bool deduplicate)
{
    NKsonPull::TReader reader(NKsonPull::NInput::FromMemory(data), NKsonPull::EStreamType::Node);
    return DeserializeKson(factory, reader, deduplicate);
}

// Reads into a temporary pool, then has the caller's factory adopt the result. Deduplication
// applies to the pool, where repeated component types become one object.
TTypePtr DeserializeKson(ITypeFactory& factory, NKsonPull::TReader& reader, bool deduplicate)
{
    auto pool = PoolFactory(deduplicate, 2048, TMemoryPool::TExpGrow::Instance(), TDefaultAllocator::Instance(),
        TMemoryPool::TOptions());
    TTypePtr read = DeserializeKsonRaw(*pool, reader)->AsPtr();
    // Adoption has to come before the drop, since the type being adopted lives in the temporary
    // pool.
    TTypePtr adopted = factory.Adopt(read);
    read.Drop();
    return adopted;
}

// Demands a stream with exactly one type: the reader must still stand at its opening event, an
// empty stream is an error, and so is anything after the type.
const TType* DeserializeKsonRaw(IPoolTypeFactory& factory, NKsonPull::TReader& reader)
{
    if (reader.LastEvent().Type() != NKsonPull::EEventType::BeginStream) {
        Fail("stream contains extraneous data");
    }
    const TType* type = DeserializeKsonMultipleRaw(factory, reader);
    if (!type) {
        Fail("unexpected end of stream");
    }
    if (reader.NextEvent().Type() != NKsonPull::EEventType::EndStream) {
        Fail("stream contains extraneous data");
    }
    return type;
}

// Reads the next type and leaves the reader behind it, so it can be called again until it returns
// null at the end of the stream. Each call makes a new deserializer, so the depth count starts
// from 0 for each type.
const TType* DeserializeKsonMultipleRaw(IPoolTypeFactory& factory, NKsonPull::TReader& reader)
{
    return TKsonDeserializer(&factory, &reader).ReadType();
}

} // namespace NTi::NIo
