#pragma once

// Runs one zivozer request by implementation name: parses the serialized request,
// finds the implementation named by it in the registry (zivozer/runtime/lib/registry),
// hands it the request bytes unchanged (not re-serialized) and returns its serialized
// answer. Failures throw kexception with the throw site first. Runs on the calling
// thread; callers hold the lock the registry needs (the Python interpreter lock).
//
//   TString result = NZivozer::Execute(jobInstance.SerializeAsString());

#include <util/generic/string.h>

namespace NZivozer {
// A serialized zivozer.JobInstance in, the serialized zivozer.JobResult out.
// "Invalid request" when the request does not parse as a JobInstance.
TString Execute(const TString& request);

// A serialized zivozer.JobStatement in, the completed statement out.
TString GetInitDescription(const TString& request);

// The class path of an implementation name, or empty when it is not registered.
TString ImplClassPath(const TString& name);

// The implementation names of a zivozer name joined with ';' (empty when none).
// Asking for a name without implementations gives it an empty index entry.
TString ZivozerToImplName(const TString& name);

// Every zivozer name of the index joined with ';' (empty when none).
TString ListZivozerNames();

// Rebuilds the zivozer-name index of the registry; throws what it throws.
void Initialize();
}
