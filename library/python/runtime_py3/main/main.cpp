// The executable's main: sets up the embedded interpreter, picks the entry
// point (K_PYTHON_ENTRY_POINT, else the resource PY_MAIN), runs the
// constructors and the entry point and turns the outcome into the exit status.
//
// Entry points: ":main" (the interpreter's own command line),
// "module:function", ":function" (of library.python.runtime_py3.entry_points),
// "module" (run as __main__) and "" (entry_points run as __main__).
//
// The interpreter starts in two phases: the core phase, then the import of
// __res (which installs the resource importer in front of every other finder),
// then the main phase, whose imports (encodings, site, sitecustomize, ...)
// all come from the executable's resources.

#include <library/cpp/resource/resource.h>
#include <library/python/capi/capi.h>
#include <library/python/runtime_py3/main/start_objects.h>
#include <util/generic/string.h>
#include <util/generic/strbuf.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

extern "C" PyStatus _PyRuntime_Initialize(void);
// The interpreter's own path rules, with which its path configuration turns the
// entries of PYTHONPATH into module-path entries.
extern "C" wchar_t* _Py_normpath(wchar_t* path, Py_ssize_t size);
extern "C" int _Py_abspath(const wchar_t* path, wchar_t** abspath);

// The launcher's interface, the program's only exports besides main.
//
// The launcher: its result is the process's exit status.
int pymain(int argc, char** argv);
// A heap copy (released with free) of the resource PY_MAIN up to its first zero
// byte, or null when there is none.
char* GetPyMain();
// 1 when the resource VQ_IDE_VENV exists, whatever its value, else 0.
int IsVqIdeVenv();
// Runs a module as __main__ (runpy._run_module_as_main(module, 0)): 0 when it
// returns, -1 on any failure, which is printed.
int RunModule(const char* module);

// The launcher that main runs.
int (*mainptr)(int argc, char** argv) = pymain;

namespace {
using NPyCapi::TFetchedError;
using NPyCapi::TPyRef;

const char EntryPointsModule[] = "library.python.runtime_py3.entry_points";

// Owners of what the interpreter's raw and object allocators hand out.
struct TRawFree
{
    void operator()(void* p) const noexcept
    {
        PyMem_RawFree(p);
    }
};
struct TMemFree
{
    void operator()(void* p) const noexcept
    {
        PyMem_Free(p);
    }
};
template <class T>
using TRawPtr = std::unique_ptr<T, TRawFree>;

// Ends the process with the interpreter's fatal report when status is an error.
void ExitOnFailure(const PyStatus& status)
{
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
}

// Prints the pending exception while the interpreter has no standard
// streams yet (during the core phase of its initialisation).
void PrintEarlyError()
{
    const TFetchedError error;
    std::fprintf(stderr, "Traceback (most recent call last):\n");
    for (TPyRef tb(Py_XNewRef(error.Traceback())); tb && tb.Get() != Py_None; tb.Reset(PyObject_GetAttrString(tb.Get(), "tb_next"))) {
        TPyRef frame(PyObject_GetAttrString(tb.Get(), "tb_frame"));
        TPyRef lineno(PyObject_GetAttrString(tb.Get(), "tb_lineno"));
        TPyRef codeRef(frame ? reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.Get()))) : nullptr);
        auto* code = reinterpret_cast<PyCodeObject*>(codeRef.Get());
        const char* file = code ? PyUnicode_AsUTF8(code->co_filename) : nullptr;
        const char* name = code ? PyUnicode_AsUTF8(code->co_name) : nullptr;
        std::fprintf(stderr, "  File \"%s\", line %ld, in %s\n", file ? file : "?",
            lineno ? PyLong_AsLong(lineno.Get()) : -1L, name ? name : "?");
        PyErr_Clear();
    }
    TPyRef text(error.Value() ? PyObject_Str(error.Value()) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.Get()) : nullptr;
    std::fprintf(stderr, "%s: %s\n", error.Type() ? reinterpret_cast<PyTypeObject*>(error.Type())->tp_name : "?",
        message ? message : "<unprintable>");
    PyErr_Clear();
}

// Lexical normalisation of an absolute path: "." and empty components
// go, ".." removes the component before it.
std::wstring NormalizePath(const std::wstring& path)
{
    std::vector<std::wstring> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find(L'/', pos);
        if (next == std::wstring::npos) {
            next = path.size();
        }
        std::wstring part = path.substr(pos, next - pos);
        if (part == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::wstring result;
    for (const auto& part : parts) {
        result += L"/" + part;
    }
    return result.empty() ? L"/" : result;
}

// The executable's path as the interpreter derives it from the program
// name: a name with a slash is made absolute against the current
// directory, a bare name is looked up in PATH. Empty when not found.
std::wstring ComputeExecutable(const wchar_t* programName)
{
    if (!programName || !programName[0]) {
        return {};
    }
    std::wstring name(programName);
    if (name.find(L'/') != std::wstring::npos) {
        if (name[0] == L'/') {
            return NormalizePath(name);
        }
        std::vector<char> cwd(4096);
        while (!getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) {
                return {};
            }
            cwd.resize(cwd.size() * 2);
        }
        TRawPtr<wchar_t> wcwd(Py_DecodeLocale(cwd.data(), nullptr));
        if (!wcwd) {
            return {};
        }
        return NormalizePath(std::wstring(wcwd.get()) + L"/" + name);
    }
    const char* envPath = std::getenv("PATH");
    if (!envPath) {
        return {};
    }
    std::unique_ptr<char, TMemFree> bytesName(Py_EncodeLocale(programName, nullptr));
    if (!bytesName) {
        return {};
    }
    std::string dirs(envPath);
    std::wstring found;
    size_t pos = 0;
    while (pos <= dirs.size() && found.empty()) {
        size_t next = dirs.find(':', pos);
        if (next == std::string::npos) {
            next = dirs.size();
        }
        std::string dir = dirs.substr(pos, next - pos);
        pos = next + 1;
        if (dir.empty() || dir[0] != '/') {
            continue; // never a location relative to the current directory
        }
        std::string candidate = dir + "/" + bytesName.get();
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            TRawPtr<wchar_t> wide(Py_DecodeLocale(candidate.c_str(), nullptr));
            if (wide) {
                found = NormalizePath(wide.get());
            }
        }
    }
    return found;
}

// IDE virtual-environment mode: puts the importers that __res appended to
// sys.meta_path behind the finders the interpreter installs in its main
// phase, and restores what __res did to sys.path (its site-packages in
// front, the executable at the end), which the main phase overwrites.
int ApplyIdeVenvOrder(PyObject* res, PyObject* pathBefore)
{
    static const char code[] =
        "import sys\n"
        "for f in (res.importer, res.BuiltinSubmoduleImporter):\n"
        "    if f in sys.meta_path:\n"
        "        sys.meta_path.remove(f)\n"
        "        sys.meta_path.append(f)\n"
        "exe = res.executable\n"
        "front = [p for p in before if p != exe]\n"
        "sys.path[:] = front + [p for p in sys.path if p != exe and p not in front] + "
        "([exe] if exe in before else [])\n";
    TPyRef globals(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.Get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(globals.Get(), "res", res) < 0 || PyDict_SetItemString(globals.Get(), "before", pathBefore) < 0) {
        return -1;
    }
    TPyRef result(PyRun_String(code, Py_file_input, globals.Get(), globals.Get()));
    return result ? 0 : -1;
}

// What the start made (some five thousand objects) is set aside out of the cyclic
// collector's sight (start_objects.h), so that neither the collections while the
// program runs nor those of the exit walk it again and again; __main__'s namespace,
// where a script runs, stays in sight. The exit releases what a program left as the
// interpreter does wherever the program left it: the last of the exit's callbacks
// (ReleaseAtExit) hands the start's objects back to the collector before the exit's
// collections when one of them may keep an object of the program alive (one that the
// program hung on a class, a function, an instance or a module the start made), and
// leaves them aside otherwise, when the exit would release nothing of the program
// among them.
//
// The program cannot clear or unregister that callback, nor see it among its own
// (KWrapExitCallbacksModule). The start's modules are kept alive while the program runs;
// the exit wipes their namespaces as it wipes those of every live module.
PyObject* StartMainModule = nullptr; // a weak reference: the program may replace __main__
PyObject* StartModules = nullptr;

PyObject* ReleaseAtExit(PyObject*, PyObject*)
{
    // Called with a frame running, the callbacks run before the exit, by the program's
    // request: the start's objects go back to the collector for the rest of the run.
    PyObject* main = StartMainModule ? PyWeakref_GetObject(StartMainModule) : nullptr;
    if (PyEval_GetFrame() || KStartObjectsReachProgram(main && main != Py_None ? main : nullptr)) {
        KReturnStartObjects();
    }
    Py_CLEAR(StartModules);
    Py_RETURN_NONE;
}

PyMethodDef ReleaseAtExitDef = {"release_start_objects", ReleaseAtExit, METH_NOARGS, nullptr};

// ReleaseAtExit as the first of the exit callbacks, which run last first. The exit
// callbacks' module is the program's to import: the start imports none.
bool RegisterReleaseAtExit()
{
    TPyRef release(PyCFunction_New(&ReleaseAtExitDef, nullptr));
    return release && KRegisterExitCallback(release.Get()) == 0;
}

void SetStartObjectsAside()
{
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* main = PyDict_GetItemString(modules, "__main__");
    TPyRef kept(PyList_New(0));
    PyObject* name = nullptr;
    PyObject* module = nullptr;
    for (Py_ssize_t pos = 0; kept && PyDict_Next(modules, &pos, &name, &module);) {
        if (module != main && PyList_Append(kept.Get(), module) < 0) {
            kept.Reset();
        }
    }
    TPyRef mainRef(main ? PyWeakref_NewRef(main, nullptr) : nullptr);
    if (!kept || (main && !mainRef) || !RegisterReleaseAtExit()) {
        PyErr_Clear();
        return;
    }
    StartMainModule = mainRef.Release();
    StartModules = kept.Release();
    KSetStartObjectsAside();
    if (main && PyModule_Check(main)) {
        PyObject* mainDict = PyModule_GetDict(main);
        PyObject_GC_UnTrack(mainDict);
        PyObject_GC_Track(mainDict);
    }
}

// The entries of the module path that PYTHONPATH gives, in its order, as the
// interpreter's own path configuration makes them: the variable is read unless the
// pre-configuration ignores the environment (-E, -I) and decoded as the
// configuration decodes it; each entry is normalised lexically, an empty one or
// "." is the current directory and any other relative one is joined to it. A
// relative entry is left out when the current directory cannot be told.
std::vector<std::wstring> PythonPathEntries()
{
    std::vector<std::wstring> entries;
    const char* bytes = Py_GETENV("PYTHONPATH");
    const TRawPtr<wchar_t> pythonPath(bytes && bytes[0] ? Py_DecodeLocale(bytes, nullptr) : nullptr);
    if (!pythonPath) {
        return entries;
    }
    const std::wstring all(pythonPath.get());
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t next = all.find(L':', pos);
        if (next == std::wstring::npos) {
            next = all.size();
        }
        std::vector<wchar_t> entry(all.begin() + pos, all.begin() + next);
        entry.push_back(L'\0');
        pos = next + 1;
        wchar_t* absolute = nullptr;
        if (_Py_abspath(_Py_normpath(entry.data(), -1), &absolute) == 0 && absolute) {
            entries.emplace_back(absolute);
        }
        PyMem_RawFree(absolute);
    }
    return entries;
}

// The core phase. The interpreter computes its path configuration only in
// the main phase, but __res needs the executable before: it is computed
// here, the way the interpreter would. The module path is the executable
// (behind which the resource importer stands) followed by PYTHONPATH's
// entries; when the executable is among those, it keeps its place there, as the
// resource importer leaves it where it finds it. No other directory is put on
// it, a relative one never.
PyStatus InitializeCore(PyConfig* config)
{
    PyStatus status;
    if (!config->executable) {
        std::wstring executable = ComputeExecutable(config->program_name);
        if (!executable.empty()) {
            status = PyConfig_SetString(config, &config->executable, executable.c_str());
            if (PyStatus_Exception(status)) {
                return status;
            }
        }
    }
    const std::vector<std::wstring> entries = PythonPathEntries();
    std::vector<wchar_t*> items;
    if (config->executable && config->executable[0] == L'/' &&
        std::find(entries.begin(), entries.end(), config->executable) == entries.end()) {
        items.push_back(config->executable);
    }
    for (const auto& entry : entries) {
        items.push_back(const_cast<wchar_t*>(entry.c_str()));
    }
    config->module_search_paths_set = 1;
    status = PyConfig_SetWideStringList(config, &config->module_search_paths, static_cast<Py_ssize_t>(items.size()),
        items.data());
    if (PyStatus_Exception(status)) {
        return status;
    }
    // The standard library comes from the resources, never from the copies
    // the interpreter carries deep-frozen: with those switched off,
    // _imp.is_frozen reports only what the frozen loader really provides
    // (the import bootstrap), which importlib relies on when it is imported
    // afresh from its source.
    config->use_frozen_modules = 0;
    config->_init_main = 0;
    status = Py_InitializeFromConfig(config);
    if (PyStatus_Exception(status)) {
        return status;
    }

    TPyRef executable(PyUnicode_FromWideChar(config->executable ? config->executable : L"", -1));
    TPyRef path(PyList_New(0));
    if (!executable || !path || PySys_SetObject("executable", executable.Get()) < 0 || PySys_SetObject("path", path.Get()) < 0) {
        PrintEarlyError();
        return PyStatus_NoMemory();
    }
    return status;
}

// Imports __res, which installs the resource importer, then runs the main
// phase, whose imports go through it. In IDE virtual-environment mode the
// resource importer moves behind the interpreter's own finders afterwards.
PyStatus ImportResAndInitializeMain(bool ideVenv)
{
    TPyRef res(PyImport_ImportModule("__res"));
    if (!res) {
        PrintEarlyError();
        PyStatus status = PyStatus_Error("can't import __res");
        status.func = "init_importlib_external";
        return status;
    }
    // What __res put on sys.path, before the main phase replaces the list.
    TPyRef pathBefore(ideVenv ? PySequence_List(PySys_GetObject("path")) : nullptr);
    const PyStatus status = _Py_InitializeMain();
    if (!PyStatus_Exception(status) && pathBefore && ApplyIdeVenvOrder(res.Get(), pathBefore.Get()) < 0) {
        PrintEarlyError();
    }
    return status;
}

// Initialises the interpreter: core phase, import of __res, main phase.
//
// In IDE virtual-environment mode (ideVenv) the program is a plain
// interpreter whose resource importer stands behind the interpreter's own
// finders, including the path finder that the main phase installs.
PyStatus InitializeInterpreter(PyConfig* config, bool ideVenv = false)
{
    PyStatus status = InitializeCore(config);
    if (PyStatus_Exception(status)) {
        return status;
    }
    // The cyclic collector stays off while the interpreter starts: the objects the
    // start makes (some five thousand) are not examined as they come, and then
    // set aside.
    const int collecting = PyGC_Disable();
    status = ImportResAndInitializeMain(ideVenv);
    if (!PyStatus_Exception(status)) {
        SetStartObjectsAside();
    }
    if (collecting) {
        PyGC_Enable();
    }
    return status;
}

// The interpreter's configuration as the launcher starts from it: the
// interpreter's "Python configuration" without path-configuration warnings.
// Cleared when it goes out of scope (clearing twice is harmless).
class TConfig
{
public:
    TConfig()
    {
        PyConfig_InitPythonConfig(&Config_);
        Config_.pathconfig_warnings = 0;
    }
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig&) = delete;
    ~TConfig()
    {
        PyConfig_Clear(&Config_);
    }

    PyConfig* Get() noexcept
    {
        return &Config_;
    }
    PyConfig* operator->() noexcept
    {
        return &Config_;
    }

private:
    PyConfig Config_;
};

// The interpreter's own command line over the program's arguments, as
// given in config->argv; never puts a relative directory on the module path.
int RunInterpreterCommandLine(PyConfig* config, bool ideVenv = false)
{
    config->parse_argv = 1;
    config->safe_path = 1;
    const PyStatus status = InitializeInterpreter(config, ideVenv);
    PyConfig_Clear(config);
    ExitOnFailure(status);
    return Py_RunMain();
}

// Py_BytesMain with this program's interpreter set-up.
int BytesMain(int argc, char** argv)
{
    TConfig config;
    PyStatus status = PyConfig_SetBytesArgv(config.Get(), argc, argv);
    if (!PyStatus_Exception(status) && argc >= 1) {
        // The executable is computed from the program name before the
        // interpreter would derive that name from the arguments.
        status = PyConfig_SetBytesString(config.Get(), &config->program_name, argv[0]);
    }
    ExitOnFailure(status);
    return RunInterpreterCommandLine(config.Get(), /*ideVenv*/ true);
}

bool FindResource(const char* key, TString* value)
{
    try {
        return NResource::FindExact(TStringBuf(key), value);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

// Pre-initialises the runtime as the interpreter's own command line does: its
// memory allocator (PYTHONMALLOC, the development mode), the UTF-8 mode and the
// coercion of the C locale, from the environment and, when the interpreter's
// command line runs, from its options (-E, -I, -X dev, -X utf8). LC_CTYPE is the
// environment's (coerced) locale afterwards. Nothing is allocated with the
// interpreter's allocators before: all of it is released by the allocator that
// made it.
void PreInitialize(int argc, char** argv, bool commandLine)
{
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.parse_argv = commandLine ? 1 : 0;
    ExitOnFailure(commandLine ? Py_PreInitializeFromBytesArgs(&preconfig, argc, argv) : Py_PreInitialize(&preconfig));
}

// The program's arguments decoded as the interpreter decodes its command line
// (after the pre-initialisation: the locale's encoding, or UTF-8 in the UTF-8
// mode, with surrogate escapes), owned while it lives.
class TDecodedArguments
{
public:
    TDecodedArguments() = default;
    TDecodedArguments(const TDecodedArguments&) = delete;
    TDecodedArguments& operator=(const TDecodedArguments&) = delete;
    ~TDecodedArguments()
    {
        for (wchar_t* arg : Args_) {
            PyMem_RawFree(arg);
        }
    }

    // Decodes every argument; false, after printing why, when one fails.
    bool Decode(int argc, char** argv)
    {
        Args_.reserve(argc > 0 ? argc : 0);
        for (int i = 0; i < argc; ++i) {
            wchar_t* arg = Py_DecodeLocale(argv[i], nullptr);
            if (!arg) {
                std::fprintf(stderr, "Unable to decode the command line argument #%i\n", i + 1);
                return false;
            }
            Args_.push_back(arg);
        }
        return true;
    }

    Py_ssize_t Count() const noexcept
    {
        return static_cast<Py_ssize_t>(Args_.size());
    }
    wchar_t* const* Items() const noexcept
    {
        return Args_.data();
    }

private:
    std::vector<wchar_t*> Args_;
};

// The launcher's settings over the configuration: the bytes-warning level of
// K_PYTHON_BYTES_WARNING, the program name and the decoded arguments, which the
// interpreter parses only when it runs its own command line. False, after
// printing why, when an argument cannot be decoded.
bool Configure(TConfig& config, int argc, char** argv)
{
    if (const char* bytesWarning = std::getenv("K_PYTHON_BYTES_WARNING")) {
        const int level = std::atoi(bytesWarning);
        config->bytes_warning = level < 0 ? 0 : level;
    }
    TDecodedArguments args;
    if (!args.Decode(argc, argv)) {
        return false;
    }
    PyStatus status = PyStatus_Ok();
    if (args.Count() >= 1) {
        status = PyConfig_SetString(config.Get(), &config->program_name, args.Items()[0]);
    }
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetArgv(config.Get(), args.Count(), const_cast<wchar_t**>(args.Items()));
    }
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetWideStringList(config.Get(), &config->orig_argv, args.Count(), const_cast<wchar_t**>(args.Items()));
    }
    ExitOnFailure(status);
    return true;
}

// The entry point's text and where it comes from, for the messages that say
// what is wrong with it.
struct TEntryPoint
{
    std::string Text;
    const char* Source;
};

// K_PYTHON_ENTRY_POINT when it is set (even to the empty string), else the
// resource PY_MAIN; nothing when neither exists.
std::optional<TEntryPoint> ChooseEntryPoint()
{
    if (const char* env = std::getenv("K_PYTHON_ENTRY_POINT")) {
        return TEntryPoint{env, "K_PYTHON_ENTRY_POINT"};
    }
    const std::unique_ptr<char, decltype(&std::free)> pyMain(GetPyMain(), &std::free);
    if (!pyMain) {
        return std::nullopt;
    }
    return TEntryPoint{pyMain.get(), "PY_MAIN"};
}

// Says that the entry point names nothing to run, and why, before the
// interpreter's report of the error.
void ReportBadEntryPoint(const TEntryPoint& entryPoint, const std::string& why)
{
    std::fprintf(stderr, "%s=\"%s\" cannot be run: %s\n", entryPoint.Source, entryPoint.Text.c_str(), why.c_str());
}

// The text of the pending exception, which stays pending.
std::string PendingErrorText()
{
    TFetchedError error;
    TPyRef text(error.Value() ? PyObject_Str(error.Value()) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.Get()) : nullptr;
    std::string result = utf8 ? utf8 : "?";
    PyErr_Clear();
    error.Restore();
    return result;
}

// Set when a KeyboardInterrupt ended the entry point: the process then ends as
// the interpreter's command line ends after one.
bool UnhandledInterrupt = false;

// Prints the pending exception; notes first whether it is a KeyboardInterrupt
// (exactly, as the interpreter's command line tells it).
void PrintEntryPointError()
{
    if (PyErr_Occurred() == PyExc_KeyboardInterrupt) {
        UnhandledInterrupt = true;
    }
    PyErr_Print();
}

// Ends the process by the default action of SIGINT, after the interpreter has
// been finalised, as the interpreter's command line does after an unhandled
// KeyboardInterrupt: a calling shell or make sees the interruption. The
// interpreter's status for it when the signal does not end the process.
int ExitBySigint()
{
    if (std::signal(SIGINT, SIG_DFL) != SIG_ERR) {
        kill(getpid(), SIGINT);
    }
    return 128 + SIGINT;
}

// The functions named by the "py/constructors/" resources; a failure is
// printed and start-up goes on. With forget, the entry-point helper module
// leaves sys.modules again if this import put it there: it is about to run as
// __main__, which runpy would otherwise warn of as a module run twice.
void RunConstructors(bool forget)
{
    PyObject* modules = PyImport_GetModuleDict();
    forget = forget && !PyDict_GetItemString(modules, EntryPointsModule);
    TPyRef entryPoints(PyImport_ImportModule(EntryPointsModule));
    TPyRef result(entryPoints ? PyObject_CallMethod(entryPoints.Get(), "run_constructors", nullptr) : nullptr);
    if (!result) {
        PyErr_Print();
    }
    if (forget && PyDict_GetItemString(modules, EntryPointsModule) && PyDict_DelItemString(modules, EntryPointsModule) < 0) {
        PyErr_Print();
    }
}

// Whether the pending exception is a ModuleNotFoundError for module or for
// one of the packages it is in.
bool ModuleIsMissing(const std::string& module)
{
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        return false;
    }
    TFetchedError error;
    TPyRef nameRef(error.Value() ? PyObject_GetAttrString(error.Value(), "name") : nullptr);
    const char* name = nameRef && PyUnicode_Check(nameRef.Get()) ? PyUnicode_AsUTF8(nameRef.Get()) : nullptr;
    const bool missing = name && module.compare(0, std::strlen(name), name) == 0 &&
        (module.size() == std::strlen(name) || module[std::strlen(name)] == '.');
    PyErr_Clear();
    error.Restore();
    return missing;
}

// "module:function": 0 when the function returns (its result is ignored),
// 1 when the import or the call fails (printed). When the entry point names
// no module or no function to call, a line says so first.
int CallEntryFunction(const TEntryPoint& entryPoint, const std::string& module, const std::string& function)
{
    TPyRef imported(PyImport_ImportModule(module.c_str()));
    if (!imported) {
        if (ModuleIsMissing(module)) {
            ReportBadEntryPoint(entryPoint, PendingErrorText());
        }
        PrintEntryPointError();
        return 1;
    }
    TPyRef callable(PyObject_GetAttrString(imported.Get(), function.c_str()));
    if (!callable) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            ReportBadEntryPoint(entryPoint, function.empty() ? "no function name after the colon" : "module '" + module + "' has no function '" + function + "'");
        }
        PrintEntryPointError();
        return 1;
    }
    if (!PyCallable_Check(callable.Get())) {
        ReportBadEntryPoint(entryPoint, "'" + function + "' of module '" + module + "' is not callable");
    }
    TPyRef result(PyObject_CallNoArgs(callable.Get()));
    if (!result) {
        PrintEntryPointError();
        return 1;
    }
    return 0;
}

// Prints message and the pending exception; RunModule's failure status.
int ModuleRunFailure(const char* message)
{
    std::fputs(message, stderr);
    PyErr_Print();
    return -1;
}

// RunModule; with an entry point, a line first says so when runpy finds
// nothing to run under the module's name (its own message follows).
int RunModuleAsMain(const char* module, const TEntryPoint* entryPoint)
{
    TPyRef runpy(PyImport_ImportModule("runpy"));
    if (!runpy) {
        return ModuleRunFailure("Could not import runpy module\n");
    }
    TPyRef runModule(PyObject_GetAttrString(runpy.Get(), "_run_module_as_main"));
    if (!runModule) {
        return ModuleRunFailure("Could not access runpy._run_module_as_main\n");
    }
    TPyRef name(PyUnicode_FromString(module));
    if (!name) {
        return ModuleRunFailure("Could not convert module name to unicode\n");
    }
    TPyRef args(Py_BuildValue("(Oi)", name.Get(), 0));
    if (!args) {
        return ModuleRunFailure("Could not create arguments for runpy._run_module_as_main\n");
    }
    TPyRef result(PyObject_Call(runModule.Get(), args.Get(), nullptr));
    if (!result) {
        if (entryPoint && PyErr_ExceptionMatches(PyExc_SystemExit)) {
            // runpy's complaint about the name ends the process through SystemExit,
            // raised while it handles its own runpy._Error.
            TFetchedError error;
            TPyRef context(error.Value() ? PyException_GetContext(error.Value()) : nullptr);
            TPyRef runpyError(PyObject_GetAttrString(runpy.Get(), "_Error"));
            PyErr_Clear();
            if (context && runpyError && PyErr_GivenExceptionMatches(context.Get(), runpyError.Get())) {
                TPyRef text(PyObject_Str(context.Get()));
                const char* why = text ? PyUnicode_AsUTF8(text.Get()) : nullptr;
                PyErr_Clear();
                ReportBadEntryPoint(*entryPoint, why ? why : "?");
            }
            error.Restore();
        }
        PrintEntryPointError();
        return -1;
    }
    return 0;
}

// Runs an entry point other than ":main": split at its first colon into the
// module (empty: the entry-point helper module) and the function; without a
// colon the module runs as __main__. The launcher's status of the run.
int RunEntryPoint(const TEntryPoint& entryPoint)
{
    const std::string& text = entryPoint.Text;
    const size_t colon = text.find(':');
    std::string module = text.substr(0, colon);
    if (module.empty()) {
        module = EntryPointsModule;
    }
    if (colon == std::string::npos) {
        return RunModuleAsMain(module.c_str(), &entryPoint);
    }
    return CallEntryFunction(entryPoint, module, text.substr(colon + 1));
}

// The launcher's steps in order. On the early failure paths the interpreter
// (when already initialised) is left as it is: the process ends anyway.
int Launch(int argc, char** argv)
{
    KWrapExitCallbacksModule();
    if (IsVqIdeVenv()) {
        return BytesMain(argc, argv);
    }
    ExitOnFailure(_PyRuntime_Initialize());

    const std::optional<TEntryPoint> entryPoint = ChooseEntryPoint();
    const bool commandLine = entryPoint && entryPoint->Text == ":main";
    PreInitialize(argc, argv, commandLine);
    TConfig config;
    if (!Configure(config, argc, argv)) {
        return 1;
    }
    if (commandLine) {
        // The interpreter's command line; the variable must not reach the
        // code it runs, nor the processes that code starts.
        unsetenv("K_PYTHON_ENTRY_POINT");
        return RunInterpreterCommandLine(config.Get());
    }

    config->parse_argv = 0;
    const PyStatus status = InitializeInterpreter(config.Get());
    PyConfig_Clear(config.Get());
    ExitOnFailure(status);

    if (!entryPoint) {
        std::fprintf(stderr, "No entry point, did you forget PY_MAIN?\n");
        return 1;
    }
    const bool helperAsMain = entryPoint->Text.empty() || entryPoint->Text == EntryPointsModule;
    RunConstructors(helperAsMain);
    int result = RunEntryPoint(*entryPoint);
    if (Py_FinalizeEx() < 0) {
        result = 120;
    }
    if (UnhandledInterrupt) {
        return ExitBySigint();
    }
    return result;
}
}

char* GetPyMain()
{
    TString value;
    if (!FindResource("PY_MAIN", &value)) {
        return nullptr;
    }
    return strdup(value.c_str());
}

int IsVqIdeVenv()
{
    TString value;
    return FindResource("VQ_IDE_VENV", &value) ? 1 : 0;
}

int RunModule(const char* module)
{
    return RunModuleAsMain(module, nullptr);
}

int pymain(int argc, char** argv)
{
    try {
        return Launch(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
}

int main(int argc, char** argv)
{
    return mainptr(argc, argv);
}
