#include "dispatch.h"

#include <zivozer/api/zivozer.pb.h>
#include <zivozer/runtime/lib/registry/registry.h>

#include <util/generic/kexception.h>
#include <util/string/join.h>

namespace NZivozer {
namespace {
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
    zivozer::JobInstance instance;
    if (!instance.ParseFromString(request)) {
        kthrow kexception() << "Invalid request";
    }
    const TString name(instance.statement().name());
    TMaybe<TString> result = Dispatch(name, true)->Execute(request);
    if (result.Empty()) {
        kthrow kexception() << "Request execution failed: "
                            << "zivozer=" << name << ", id=" << instance.id();
    }
    return *result;
}

TString GetInitDescription(const TString& request)
{
    zivozer::JobStatement statement;
    if (!statement.ParseFromString(request)) {
        kthrow kexception() << "Invalid request";
    }
    const TString name(statement.name());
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
