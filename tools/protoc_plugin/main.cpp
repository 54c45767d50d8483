// protoc-gen-kpp: a protoc plugin that completes protoc's own C++ output.
//
// It runs in the same protoc invocation as --cpp_out and writes through the
// insertion points of every generated header:
//   - "includes": the headers of TString, K_ASSERT and the JSON printer;
//   - "class_scope:<message>": PrintJSON(IOutputStream&) and the accessor
//     aliases named after the fields exactly as declared (GetF, HasF, FSize,
//     MutableF, SetF, AddF, and HasO for a oneof O), which forward to
//     protoc's lower-case accessors; then, where a field's name in upper camel
//     case is spelled differently (session_id: SessionId), the same aliases
//     under that name (GetSessionId), forwarding to the declared-name ones.
//     A field one of whose camel-case names the class already has (spy's
//     metadata: GetMetadata) gets none of them, with a comment in their place.
// Map entry classes get nothing: user code never sees them.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::compiler::CodeGenerator;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;

// protoc's list of names that get a trailing underscore as C++ identifiers.
const std::set<std::string>& Keywords()
{
    static const std::set<std::string> keywords = {
        "NULL",
        "alignas",
        "alignof",
        "and",
        "and_eq",
        "asm",
        "auto",
        "bitand",
        "bitor",
        "bool",
        "break",
        "case",
        "catch",
        "char",
        "class",
        "compl",
        "const",
        "constexpr",
        "const_cast",
        "continue",
        "decltype",
        "default",
        "delete",
        "do",
        "double",
        "dynamic_cast",
        "else",
        "enum",
        "explicit",
        "export",
        "extern",
        "false",
        "float",
        "for",
        "friend",
        "goto",
        "if",
        "inline",
        "int",
        "long",
        "mutable",
        "namespace",
        "new",
        "noexcept",
        "not",
        "not_eq",
        "nullptr",
        "operator",
        "or",
        "or_eq",
        "private",
        "protected",
        "public",
        "register",
        "reinterpret_cast",
        "return",
        "short",
        "signed",
        "sizeof",
        "static",
        "static_assert",
        "static_cast",
        "struct",
        "switch",
        "template",
        "this",
        "thread_local",
        "throw",
        "true",
        "try",
        "typedef",
        "typeid",
        "typename",
        "union",
        "unsigned",
        "using",
        "virtual",
        "void",
        "volatile",
        "wchar_t",
        "while",
        "xor",
        "xor_eq",
        "char8_t",
        "char16_t",
        "char32_t",
        "concept",
        "consteval",
        "constinit",
        "co_await",
        "co_return",
        "co_yield",
        "requires",
    };
    return keywords;
}

std::string StripProto(const std::string& name)
{
    for (const char* suffix : {".protodevel", ".proto"}) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            return name.substr(0, name.size() - s.size());
        }
    }
    return name;
}

// The standard accessor stem: the field name in lower case, a trailing
// underscore for reserved words.
std::string StandardName(const FieldDescriptor* field)
{
    std::string result = field->name();
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (Keywords().count(result)) {
        result += "_";
    }
    return result;
}

// "a.b" gives "::a::b"; the empty package gives "".
std::string QualifiedNamespace(const std::string& package)
{
    if (package.empty()) {
        return "";
    }
    std::string result = "::";
    for (char c : package) {
        result += c == '.' ? std::string("::") : std::string(1, c);
    }
    return result;
}

// The C++ name within the namespace: nested names joined by '_'.
std::string UnqualifiedName(const std::string& fullName, const std::string& package)
{
    std::string name = package.empty() ? fullName : fullName.substr(package.size() + 1);
    for (char& c : name) {
        if (c == '.') {
            c = '_';
        }
    }
    return name;
}

std::string QualifiedEnumName(const EnumDescriptor* d)
{
    const std::string& package = d->file()->package();
    return QualifiedNamespace(package) + "::" + UnqualifiedName(d->full_name(), package);
}

// The C++ type of one element of a scalar field.
std::string ScalarType(const FieldDescriptor* field)
{
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return "int32_t";
        case FieldDescriptor::CPPTYPE_INT64:
            return "int64_t";
        case FieldDescriptor::CPPTYPE_UINT32:
            return "uint32_t";
        case FieldDescriptor::CPPTYPE_UINT64:
            return "uint64_t";
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return "double";
        case FieldDescriptor::CPPTYPE_FLOAT:
            return "float";
        case FieldDescriptor::CPPTYPE_BOOL:
            return "bool";
        case FieldDescriptor::CPPTYPE_ENUM:
            return QualifiedEnumName(field->enum_type());
        default:
            return "";
    }
}

// protoc's upper camel case of a name: underscores dropped, the first letter and each
// letter after an underscore or a digit upper-cased, other letters kept (session_id
// gives SessionId, PathFilter stays PathFilter).
std::string UpperCamelCase(const std::string& name)
{
    std::string result;
    bool capitalize = true;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') {
            result += capitalize ? static_cast<char>(c - 'a' + 'A') : c;
            capitalize = false;
        } else if (c >= 'A' && c <= 'Z') {
            result += c;
            capitalize = false;
        } else if (c >= '0' && c <= '9') {
            result += c;
            capitalize = true;
        } else {
            capitalize = true;
        }
    }
    return result;
}

// One alias of a field: <Result> <Prefix><stem><Suffix>(<Params>) [const], whose body
// forwards to the standard accessor.
struct TAlias
{
    std::string Result;
    std::string Prefix;
    std::string Suffix;
    std::string Params;
    std::string Args;
    bool Const = false;
    std::string Body; // after the signature, with $f$ for the standard name

    std::string Name(const std::string& stem) const
    {
        return Prefix + stem + Suffix;
    }

    std::string Signature(const std::string& stem) const
    {
        return Result + " " + Name(stem) + "(" + Params + ")" + (Const ? " const" : "");
    }
};

const std::string IndexCheck =
    "    K_ASSERT(_index < static_cast<size_t>(::std::numeric_limits<int>::max()));\n";

// The aliases of one field, by kind.
std::vector<TAlias> FieldAliases(const FieldDescriptor* field)
{
    const bool isString = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    const bool isMessage = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    const TAlias size{"size_t", "", "Size", "", "", true, " { return static_cast<size_t>($f$_size()); }\n"};

    if (field->is_map()) {
        return {size, {"decltype(auto)", "Get", "", "", "", true, " { return $f$(); }\n"}};
    }
    if (field->is_repeated()) {
        std::vector<TAlias> aliases{
            size,
            {"decltype(auto)", "Get", "", "size_t _index", "_index", true,
                " {\n" + IndexCheck + "    return $f$(static_cast<int>(_index));\n}\n"},
        };
        if (isMessage) {
            aliases.push_back({"decltype(auto)", "Mutable", "", "size_t _index", "_index", false,
                " {\n" + IndexCheck + "    return mutable_$f$(static_cast<int>(_index));\n}\n"});
            aliases.push_back({"decltype(auto)", "Add", "", "", "", false, " { return add_$f$(); }\n"});
        } else if (isString) {
            aliases.push_back({"void", "Add", "", "const ::TString& _value", "_value", false,
                " { add_$f$(::std::string(_value.data(), _value.size())); }\n"});
            aliases.push_back({"void", "Add", "", "const char* _value", "_value", false, " { add_$f$(_value); }\n"});
        } else {
            aliases.push_back(
                {"void", "Add", "", ScalarType(field) + " _value", "_value", false, " { add_$f$(_value); }\n"});
        }
        return aliases;
    }
    std::vector<TAlias> aliases;
    if (field->real_containing_oneof() || isMessage) {
        aliases.push_back({"bool", "Has", "", "", "", true, " { return has_$f$(); }\n"});
    }
    aliases.push_back({"decltype(auto)", "Get", "", "", "", true, " { return $f$(); }\n"});
    if (isMessage) {
        aliases.push_back({"decltype(auto)", "Mutable", "", "", "", false, " { return mutable_$f$(); }\n"});
    } else if (isString) {
        aliases.push_back({"void", "Set", "", "const ::TString& _value", "_value", false,
            " { set_$f$(::std::string(_value.data(), _value.size())); }\n"});
    }
    return aliases;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Member names of protobuf's message classes (the generated class and its bases
// Message and MessageLite, extension accessors included) that an alias could spell.
const std::set<std::string>& ProtobufMemberNames()
{
    static const std::set<std::string> names = {
        "AddExtension",
        "ByteSize",
        "ComputeUnknownFieldsSize",
        "ExtensionSize",
        "GetArena",
        "GetArenaForAllocation",
        "GetCachedSize",
        "GetClassData",
        "GetDescriptor",
        "GetExtension",
        "GetInvariantPerBuild",
        "GetMaybeArenaForAllocation",
        "GetMetadata",
        "GetOwningArena",
        "GetReflection",
        "GetRepeatedExtension",
        "GetTypeName",
        "GetUnknownFields",
        "HasExtension",
        "MaybeComputeUnknownFieldsSize",
        "MutableExtension",
        "MutableRepeatedExtension",
        "SetAllocatedExtension",
        "SetCachedSize",
        "SetExtension",
        "ToIntSize",
    };
    return names;
}

// The names that a message class has before its camel-case aliases: protobuf's members,
// the class name, the names of nested types, enum values and extensions, and the
// aliases named after the declared field and oneof names.
std::set<std::string> TakenNames(const Descriptor* message)
{
    std::set<std::string> taken = ProtobufMemberNames();
    taken.insert(UnqualifiedName(message->full_name(), message->file()->package()));
    for (int i = 0; i < message->nested_type_count(); ++i) {
        taken.insert(message->nested_type(i)->name());
    }
    for (int i = 0; i < message->enum_type_count(); ++i) {
        const EnumDescriptor* e = message->enum_type(i);
        taken.insert(e->name());
        for (int j = 0; j < e->value_count(); ++j) {
            taken.insert(e->value(j)->name());
        }
    }
    for (int i = 0; i < message->extension_count(); ++i) {
        taken.insert(message->extension(i)->name());
    }
    for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        for (const TAlias& alias : FieldAliases(field)) {
            taken.insert(alias.Name(field->name()));
        }
    }
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
        taken.insert("Has" + message->oneof_decl(i)->name());
    }
    return taken;
}

// The aliases named after the declared field names, then, for every field whose name in
// upper camel case is spelled differently, the same aliases under that name, each
// forwarding to its declared-name twin. A field none of whose camel-case names the class
// already has, or another field would spell too, gets them; any other keeps only its
// declared-name aliases.
void PrintAliases(Printer& p, const Descriptor* message)
{
    for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        const std::string standard = StandardName(field);
        for (const TAlias& alias : FieldAliases(field)) {
            p.PrintRaw(alias.Signature(field->name()) + ReplaceAll(alias.Body, "$f$", standard));
        }
    }

    const std::set<std::string> taken = TakenNames(message);
    std::map<std::string, int> spellings;
    for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        const std::string camel = UpperCamelCase(field->name());
        if (camel == field->name()) {
            continue;
        }
        std::set<std::string> names;
        for (const TAlias& alias : FieldAliases(field)) {
            names.insert(alias.Name(camel));
        }
        for (const std::string& name : names) {
            ++spellings[name];
        }
    }
    for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        const std::string camel = UpperCamelCase(field->name());
        if (camel == field->name() || camel.empty()) {
            continue;
        }
        const std::vector<TAlias> aliases = FieldAliases(field);
        const TAlias* clash = nullptr;
        for (const TAlias& alias : aliases) {
            if (taken.count(alias.Name(camel)) || spellings[alias.Name(camel)] > 1) {
                clash = &alias;
                break;
            }
        }
        if (clash) {
            const std::string name = clash->Name(camel);
            p.PrintRaw("// No " + camel + " aliases for the field " + field->name() + ": " +
                (taken.count(name) ? "the class has a member " + name + ".\n"
                                   : "another field's name also gives " + name + ".\n"));
            continue;
        }
        for (const TAlias& alias : aliases) {
            p.PrintRaw(alias.Signature(camel) + " { return " + alias.Name(field->name()) + "(" + alias.Args + "); }\n");
        }
    }
}

void PrintClassScope(GeneratorContext* ctx, const std::string& header, const Descriptor* message)
{
    for (int i = 0; i < message->nested_type_count(); ++i) {
        PrintClassScope(ctx, header, message->nested_type(i));
    }
    if (message->options().map_entry()) {
        return;
    }
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        ctx->OpenForInsert(header, "class_scope:" + message->full_name()));
    Printer p(out.get(), '$');
    p.Print(
        "// Compact one-line JSON of the set fields, in declaration order.\n"
        "IOutputStream& PrintJSON(IOutputStream& out) const { return ::NProtoBuf::PrintJSON(*this, out); }\n");
    if (message->field_count() == 0) {
        return;
    }
    // The aliases forward to every accessor, deprecated ones included.
    p.Print(
        "// Accessor aliases named after the declared field names and after them in camel case.\n"
        "#pragma GCC diagnostic push\n"
        "#pragma GCC diagnostic ignored \"-Wdeprecated-declarations\"\n");
    PrintAliases(p, message);
    // protoc keeps has_<oneof>() private; HasO() tells whether a member is set.
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
        p.Print("bool Has$O$() const { return $O$_case() != 0; }\n", "O", message->oneof_decl(i)->name());
    }
    p.Print("#pragma GCC diagnostic pop\n");
}

class TGenerator final : public CodeGenerator
{
public:
    bool Generate(const FileDescriptor* file, const std::string& /*parameter*/, GeneratorContext* ctx,
        std::string* /*error*/) const override
    {
        const std::string header = StripProto(file->name()) + ".pb.h";
        {
            std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(ctx->OpenForInsert(header, "includes"));
            Printer p(out.get(), '$');
            p.Print(
                "#include <library/cpp/protobuf/json/print_json.h>\n"
                "#include <util/generic/string.h>\n"
                "#include <util/system/kassert.h>\n");
        }
        for (int i = 0; i < file->message_type_count(); ++i) {
            PrintClassScope(ctx, header, file->message_type(i));
        }
        return true;
    }
};
}

int main(int argc, char* argv[])
{
    TGenerator generator;
    return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
