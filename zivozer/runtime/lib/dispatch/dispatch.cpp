#include "dispatch.h"

#include <zivozer/api/zivozer.pb.h>
#include <zivozer/runtime/lib/registry/registry.h>

#include <util/generic/kexception.h>
#include <util/string/join.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace NZivozer {
namespace {
using google::protobuf::internal::WireFormatLite;

// Walks the fields of one serialized message, calling onString(field number,
// payload) for each length-delimited field and skipping every other field
// unread. False when the bytes are not a well-formed message (a bad tag, a
// field past the end, an unmatched group) or when onString refuses a payload.
template <class TOnString>
bool ForEachStringField(TStringBuf message, TOnString&& onString)
{
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()), static_cast<int>(message.size()));
    while (static_cast<size_t>(in.CurrentPosition()) < message.size()) {
        const uint32_t tag = in.ReadTag();
        const int field = WireFormatLite::GetTagFieldNumber(tag);
        if (field == 0) {
            return false;
        }
        if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            if (!WireFormatLite::SkipField(&in, tag)) {
                return false;
            }
            continue;
        }
        uint32_t size = 0;
        if (!in.ReadVarint32(&size) || size > message.size() - in.CurrentPosition()) {
            return false;
        }
        const TStringBuf payload = message.substr(in.CurrentPosition(), size);
        if (!onString(field, payload) || !in.Skip(static_cast<int>(size))) {
            return false;
        }
    }
    return true;
}

// A string field of the schema: its bytes must be UTF-8, as the full parser
// requires (and reports the same way).
bool ReadText(TStringBuf payload, const char* fieldName, TString* out)
{
    if (!WireFormatLite::VerifyUtf8String(payload.data(), static_cast<int>(payload.size()), WireFormatLite::PARSE, fieldName)) {
        return false;
    }
    *out = TString(payload);
    return true;
}

// JobStatement.name. A field given more than once counts with its last value,
// as in the full parser.
bool ReadStatementName(TStringBuf statement, TString* name)
{
    return ForEachStringField(statement, [&](int field, TStringBuf payload) {
        return field != zivozer::JobStatement::kNameFieldNumber || ReadText(payload, "zivozer.JobStatement.name", name);
    });
}

// JobInstance.id and JobInstance.statement.name; the pieces of a statement
// given in several parts merge, as in the full parser.
bool ReadInstanceHeader(TStringBuf instance, TString* id, TString* name)
{
    return ForEachStringField(instance, [&](int field, TStringBuf payload) {
        switch (field) {
            case zivozer::JobInstance::kIdFieldNumber:
                return ReadText(payload, "zivozer.JobInstance.id", id);
            case zivozer::JobInstance::kStatementFieldNumber:
                return ReadStatementName(payload, name);
            default:
                return true;
        }
    });
}

IWrapper* Dispatch(const TString& name, bool required)
{
    IWrapper* wrapper = Registry()->Find(name);
    if (!wrapper && required) {
        kthrow kexception() << "Cannot find zivozer '" << name << "'";
    }
    return wrapper;
}
}

TString Execute(const TString& request)
{
    TString id;
    TString name;
    if (!ReadInstanceHeader(request, &id, &name)) {
        kthrow kexception() << "Invalid request";
    }
    TMaybe<TString> result = Dispatch(name, true)->Execute(request);
    if (result.Empty()) {
        kthrow kexception() << "Request execution failed: "
                            << "zivozer=" << name << ", id=" << id;
    }
    return *result;
}

TString GetInitDescription(const TString& request)
{
    TString name;
    if (!ReadStatementName(request, &name)) {
        kthrow kexception() << "Invalid request";
    }
    TMaybe<TString> result = Dispatch(name, true)->GetInitDescription(request);
    if (result.Empty()) {
        kthrow kexception() << "Init description evaluation failed: "
                            << "zivozer=" << name;
    }
    return *result;
}

TString ImplClassPath(const TString& name)
{
    IWrapper* wrapper = Dispatch(name, false);
    return wrapper ? wrapper->ImplClassPath() : TString();
}

TString ZivozerToImplName(const TString& name)
{
    return JoinSeq(";", Registry()->FindImpl(name));
}

TString ListZivozerNames()
{
    return JoinSeq(";", Registry()->ListZivozerNames());
}

void Initialize()
{
    Registry()->Initialize();
}
}
