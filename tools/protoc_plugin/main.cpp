// protoc-gen-kpp: a protoc plugin that completes protoc's own C++ output.
//
// It runs in the same protoc invocation as --cpp_out and writes through the
// insertion points of every generated header:
//   - "includes": the headers of TString, K_ASSERT and the JSON printer;
//   - "class_scope:<message>": PrintJSON(IOutputStream&) and the accessor
//     aliases named after the fields exactly as declared (GetF, HasF, FSize,
//     MutableF, SetF, AddF, and HasO for a oneof O), which forward to
//     protoc's lower-case accessors.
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

void PrintFieldAliases(Printer& p, const FieldDescriptor* field)
{
    std::map<std::string, std::string> vars;
    vars["F"] = field->name();
    vars["f"] = StandardName(field);
    const bool isString = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    const bool isMessage = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;

    if (field->is_map()) {
        p.Print(vars,
            "size_t $F$Size() const { return static_cast<size_t>($f$_size()); }\n"
            "decltype(auto) Get$F$() const { return $f$(); }\n");
        return;
    }
    if (field->is_repeated()) {
        p.Print(vars,
            "size_t $F$Size() const { return static_cast<size_t>($f$_size()); }\n"
            "decltype(auto) Get$F$(size_t _index) const {\n"
            "    K_ASSERT(_index < static_cast<size_t>(::std::numeric_limits<int>::max()));\n"
            "    return $f$(static_cast<int>(_index));\n"
            "}\n");
        if (isMessage) {
            p.Print(vars,
                "decltype(auto) Mutable$F$(size_t _index) {\n"
                "    K_ASSERT(_index < static_cast<size_t>(::std::numeric_limits<int>::max()));\n"
                "    return mutable_$f$(static_cast<int>(_index));\n"
                "}\n"
                "decltype(auto) Add$F$() { return add_$f$(); }\n");
        } else if (isString) {
            p.Print(vars,
                "void Add$F$(const ::TString& _value) { add_$f$(::std::string(_value.data(), _value.size())); }\n"
                "void Add$F$(const char* _value) { add_$f$(_value); }\n");
        } else {
            vars["T"] = ScalarType(field);
            p.Print(vars, "void Add$F$($T$ _value) { add_$f$(_value); }\n");
        }
        return;
    }
    if (field->real_containing_oneof() || isMessage) {
        p.Print(vars, "bool Has$F$() const { return has_$f$(); }\n");
    }
    p.Print(vars, "decltype(auto) Get$F$() const { return $f$(); }\n");
    if (isMessage) {
        p.Print(vars, "decltype(auto) Mutable$F$() { return mutable_$f$(); }\n");
    } else if (isString) {
        p.Print(vars,
            "void Set$F$(const ::TString& _value) { set_$f$(::std::string(_value.data(), _value.size())); }\n");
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
        "// Accessor aliases named after the declared field names.\n"
        "#pragma GCC diagnostic push\n"
        "#pragma GCC diagnostic ignored \"-Wdeprecated-declarations\"\n");
    for (int i = 0; i < message->field_count(); ++i) {
        PrintFieldAliases(p, message->field(i));
    }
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
