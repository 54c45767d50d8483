#pragma once

// TPythonWrapper: the registry's wrapper of a zivozer implemented in Python. Every
// request goes to a helper function of the Python package `zivozer.runtime`
// (execute_helper, get_init_description, get_zivozer_name), called with the
// implementation's class path and the request bytes; the helper's bytes come back.
// A Python failure is printed to standard error and reported as an empty result.
// The caller must hold the Python interpreter lock; nothing here takes or drops it.
//
//   static NZivozer::TRegHelper Reg("RemoteExec",
//       new NZivozer::TPythonWrapper("zivozer.basic.remote_exec:RemoteExecImpl"));

#include <zivozer/runtime/lib/registry/registry.h>

#include <util/generic/maybe.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>

namespace NZivozer {
class TPythonWrapper : public IWrapper
{
public:
    // classPath must have static storage (a literal).
    explicit TPythonWrapper(TStringBuf classPath);

    TString ImplClassPath() const override;
    TString GetZivozerName() override;
    TMaybe<TString> Execute(const TString& request) override;
    TMaybe<TString> GetInitDescription(const TString& request) override;

private:
    TMaybe<TString> CallPyHelper(const char* helper, const TString& data) const;

    TStringBuf ClassPath;
};
}
