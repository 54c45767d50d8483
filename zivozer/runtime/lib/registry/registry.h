#pragma once

// The process-wide registry of zivozer implementations: implementation name ->
// wrapper, and the index zivozer name -> implementation names built by Initialize().
// Wrappers are stored by static registration objects (TRegHelper) before main, on
// the one thread that runs static initialisers; afterwards the registry is read, and
// the index rebuilt, under the caller's lock (the Python interpreter lock). No lock
// of its own.
//
//   static NZivozer::TRegHelper Reg("RemoteExec", new NZivozer::TPythonWrapper(path));
//   NZivozer::Registry()->Initialize();
//   for (TStringBuf impl : NZivozer::Registry()->FindImpl("RemoteExec")) { ... }

#include <util/generic/hash.h>
#include <util/generic/maybe.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/generic/vector.h>

namespace NZivozer {
// One zivozer implementation: runs serialized requests and names the zivozer it
// implements. Failures are reported as an empty result, never thrown (except by
// GetZivozerName, which throws when it cannot answer).
class IWrapper
{
public:
    virtual ~IWrapper() = default;

    // The implementation's class path: a module path and a class name joined by ':'.
    virtual TString ImplClassPath() const = 0;
    // The name of the zivozer (its holder name) this implementation implements.
    virtual TString GetZivozerName() = 0;
    // Runs one serialized zivozer.JobInstance; the serialized zivozer.JobResult.
    virtual TMaybe<TString> Execute(const TString& request) = 0;
    // Completes one serialized zivozer.JobStatement.
    virtual TMaybe<TString> GetInitDescription(const TString& request) = 0;
};

class TRegistry
{
public:
    // Adds name -> wrapper. The name's bytes must outlive the registry (a literal);
    // the wrapper is kept for the life of the process. A name stored twice is a
    // fatal failure.
    void Store(const TStringBuf& name, IWrapper* wrapper);

    // The wrapper registered under an implementation name, or null.
    IWrapper* Find(const TStringBuf& name) const;

    // Rebuilds the zivozer-name index from every wrapper's GetZivozerName(). What
    // GetZivozerName() throws leaves at once: the index then holds the entries
    // collected before it.
    void Initialize();

    // The implementation names of a zivozer name. A name without an entry gets an
    // empty one inserted, which is returned.
    TVector<TStringBuf>& FindImpl(const TStringBuf& zivozerName);

    // The zivozer names of the index, in its iteration order.
    TVector<TString> ListZivozerNames() const;

private:
    THashMap<TStringBuf, IWrapper*> Wrappers;
    // Values are views of the Wrappers keys.
    THashMap<TString, TVector<TStringBuf>> ZivozerIndex;
};

// The process-wide registry, created on first use and destroyed at exit; the
// wrappers it points to are never deleted.
TRegistry* Registry();

// A static registration object: stores the wrapper under the name when constructed.
class TRegHelper
{
public:
    TRegHelper(const TStringBuf& name, IWrapper* wrapper);
};
}
