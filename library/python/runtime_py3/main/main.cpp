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
#include <util/generic/string.h>
#include <util/generic/strbuf.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

extern "C" PyStatus _PyRuntime_Initialize(void);

int pymain(int argc, char** argv);

// The launcher that main runs.
int (*mainptr)(int argc, char** argv) = pymain;

namespace {
const char EntryPointsModule[] = "library.python.runtime_py3.entry_points";

// Prints the pending exception while the interpreter has no standard
// streams yet (during the core phase of its initialisation).
void PrintEarlyError()
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::fprintf(stderr, "Traceback (most recent call last):\n");
    for (PyObject* t = tb; t && t != Py_None;) {
        PyObject* frame = PyObject_GetAttrString(t, "tb_frame");
        PyObject* lineno = PyObject_GetAttrString(t, "tb_lineno");
        PyCodeObject* code = frame ? PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame)) : nullptr;
        const char* file = code ? PyUnicode_AsUTF8(code->co_filename) : nullptr;
        const char* name = code ? PyUnicode_AsUTF8(code->co_name) : nullptr;
        std::fprintf(stderr, "  File \"%s\", line %ld, in %s\n", file ? file : "?",
            lineno ? PyLong_AsLong(lineno) : -1L, name ? name : "?");
        Py_XDECREF(reinterpret_cast<PyObject*>(code));
        Py_XDECREF(frame);
        Py_XDECREF(lineno);
        PyErr_Clear();
        PyObject* next = PyObject_GetAttrString(t, "tb_next");
        if (t != tb) {
            Py_DECREF(t);
        }
        t = next;
    }
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
    std::fprintf(stderr, "%s: %s\n", type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?",
        message ? message : "<unprintable>");
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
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
        wchar_t* wcwd = Py_DecodeLocale(cwd.data(), nullptr);
        if (!wcwd) {
            return {};
        }
        std::wstring full = std::wstring(wcwd) + L"/" + name;
        PyMem_RawFree(wcwd);
        return NormalizePath(full);
    }
    const char* envPath = std::getenv("PATH");
    if (!envPath) {
        return {};
    }
    char* bytesName = Py_EncodeLocale(programName, nullptr);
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
        std::string candidate = dir + "/" + bytesName;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            wchar_t* wide = Py_DecodeLocale(candidate.c_str(), nullptr);
            if (wide) {
                found = NormalizePath(wide);
                PyMem_RawFree(wide);
            }
        }
    }
    PyMem_Free(bytesName);
    return found;
}

// The objects made while the interpreter started (the modules that site
// and sitecustomize import, the importer's tables) live as long as the
// process: the cyclic collector need not walk them again and again.
void FreezeStartupObjects()
{
    PyObject* gc = PyImport_ImportModule("gc");
    PyObject* result = gc ? PyObject_CallMethod(gc, "freeze", nullptr) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(gc);
    PyErr_Clear();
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
    PyObject* globals = PyDict_New();
    if (!globals || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(globals, "res", res) < 0 || PyDict_SetItemString(globals, "before", pathBefore) < 0) {
        Py_XDECREF(globals);
        return -1;
    }
    PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
    Py_DECREF(globals);
    if (!result) {
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

// Initialises the interpreter: core phase, import of __res, main phase.
// The module path is the executable alone, behind which the resource
// importer stands; a relative path is never put on it.
//
// In IDE virtual-environment mode (ideVenv) the program is a plain
// interpreter whose resource importer stands behind the interpreter's own
// finders, including the path finder that the main phase installs.
PyStatus InitializeInterpreter(PyConfig* config, bool ideVenv = false)
{
    // The interpreter computes its path configuration only in the main
    // phase, but __res needs the executable before: compute it here, the
    // way the interpreter would.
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
    const bool absolute = config->executable && config->executable[0] == L'/';
    wchar_t* items[1] = {config->executable};
    config->module_search_paths_set = 1;
    status = PyConfig_SetWideStringList(config, &config->module_search_paths, absolute ? 1 : 0, items);
    if (PyStatus_Exception(status)) {
        return status;
    }
    config->_init_main = 0;
    status = Py_InitializeFromConfig(config);
    if (PyStatus_Exception(status)) {
        return status;
    }

    PyObject* executable = PyUnicode_FromWideChar(config->executable ? config->executable : L"", -1);
    PyObject* path = PyList_New(0);
    if (!executable || !path || PySys_SetObject("executable", executable) < 0 || PySys_SetObject("path", path) < 0) {
        Py_XDECREF(executable);
        Py_XDECREF(path);
        PrintEarlyError();
        return PyStatus_NoMemory();
    }
    Py_DECREF(executable);
    Py_DECREF(path);

    PyObject* res = PyImport_ImportModule("__res");
    if (!res) {
        PrintEarlyError();
        status = PyStatus_Error("can't import __res");
        status.func = "init_importlib_external";
        return status;
    }
    // What __res put on sys.path, before the main phase replaces the list.
    PyObject* pathBefore = ideVenv ? PySequence_List(PySys_GetObject("path")) : nullptr;
    status = _Py_InitializeMain();
    if (!PyStatus_Exception(status) && pathBefore && ApplyIdeVenvOrder(res, pathBefore) < 0) {
        PrintEarlyError();
    }
    Py_XDECREF(pathBefore);
    Py_DECREF(res);
    if (!PyStatus_Exception(status)) {
        FreezeStartupObjects();
    }
    return status;
}

// The interpreter's own command line over the program's arguments, as
// given in config->argv; never puts a relative directory on the module path.
int RunInterpreterCommandLine(PyConfig* config, bool ideVenv = false)
{
    config->parse_argv = 1;
    config->safe_path = 1;
    PyStatus status = InitializeInterpreter(config, ideVenv);
    PyConfig_Clear(config);
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
    return Py_RunMain();
}

// Py_BytesMain with this program's interpreter set-up.
int BytesMain(int argc, char** argv)
{
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.pathconfig_warnings = 0;
    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status) && argc >= 1) {
        // The executable is computed from the program name before the
        // interpreter would derive that name from the arguments.
        status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
    }
    if (PyStatus_Exception(status)) {
        PyConfig_Clear(&config);
        Py_ExitStatusException(status);
    }
    return RunInterpreterCommandLine(&config, /*ideVenv*/ true);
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
    PyObject* runpy = PyImport_ImportModule("runpy");
    if (!runpy) {
        std::fprintf(stderr, "Could not import runpy module\n");
        PyErr_Print();
        return -1;
    }
    PyObject* runmodule = PyObject_GetAttrString(runpy, "_run_module_as_main");
    Py_DECREF(runpy);
    if (!runmodule) {
        std::fprintf(stderr, "Could not access runpy._run_module_as_main\n");
        PyErr_Print();
        return -1;
    }
    PyObject* name = PyUnicode_FromString(module);
    if (!name) {
        std::fprintf(stderr, "Could not convert module name to unicode\n");
        PyErr_Print();
        Py_DECREF(runmodule);
        return -1;
    }
    PyObject* args = Py_BuildValue("(Oi)", name, 0);
    Py_DECREF(name);
    if (!args) {
        std::fprintf(stderr, "Could not create arguments for runpy._run_module_as_main\n");
        PyErr_Print();
        Py_DECREF(runmodule);
        return -1;
    }
    PyObject* result = PyObject_Call(runmodule, args, nullptr);
    Py_DECREF(runmodule);
    Py_DECREF(args);
    if (!result) {
        PyErr_Print();
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

int pymain(int argc, char** argv)
{
    if (IsVqIdeVenv()) {
        return BytesMain(argc, argv);
    }

    PyStatus status = _PyRuntime_Initialize();
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }

    int sts = 1;
    wchar_t** argvCopy = nullptr;
    wchar_t** argvCopy2 = nullptr;
    char* oldloc = nullptr;
    char* entryPoint = nullptr;
    int decoded = 0;
    PyConfig config;
    bool configInitialized = false;

    if (argc > 0) {
        argvCopy = static_cast<wchar_t**>(PyMem_RawMalloc(sizeof(wchar_t*) * argc));
        argvCopy2 = static_cast<wchar_t**>(PyMem_RawMalloc(sizeof(wchar_t*) * argc));
        if (!argvCopy || !argvCopy2) {
            std::fprintf(stderr, "out of memory\n");
            goto error;
        }
    }

    PyConfig_InitPythonConfig(&config);
    configInitialized = true;
    config.pathconfig_warnings = 0;
    if (const char* bytesWarning = std::getenv("K_PYTHON_BYTES_WARNING")) {
        const int level = std::atoi(bytesWarning);
        config.bytes_warning = level < 0 ? 0 : level;
    }

    oldloc = _PyMem_RawStrdup(std::setlocale(LC_ALL, nullptr));
    if (!oldloc) {
        std::fprintf(stderr, "out of memory\n");
        goto error;
    }
    std::setlocale(LC_ALL, "");
    for (int i = 0; i < argc; ++i) {
        argvCopy[i] = Py_DecodeLocale(argv[i], nullptr);
        if (!argvCopy[i]) {
            std::fprintf(stderr, "Unable to decode the command line argument #%i\n", i + 1);
            goto error;
        }
        argvCopy2[i] = argvCopy[i];
        decoded = i + 1;
    }
    std::setlocale(LC_ALL, oldloc);
    PyMem_RawFree(oldloc);
    oldloc = nullptr;

    if (argc >= 1) {
        status = PyConfig_SetString(&config, &config.program_name, argvCopy[0]);
        if (PyStatus_Exception(status)) {
            PyConfig_Clear(&config);
            Py_ExitStatusException(status);
        }
    }
    status = PyConfig_SetArgv(&config, argc, argvCopy);
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetWideStringList(&config, &config.orig_argv, argc, argvCopy);
    }
    if (PyStatus_Exception(status)) {
        PyConfig_Clear(&config);
        Py_ExitStatusException(status);
    }

    if (const char* env = std::getenv("K_PYTHON_ENTRY_POINT")) {
        entryPoint = strdup(env);
        if (!entryPoint) {
            std::fprintf(stderr, "out of memory\n");
            goto error;
        }
    } else {
        entryPoint = GetPyMain();
    }

    if (entryPoint && std::strcmp(entryPoint, ":main") == 0) {
        // The interpreter's command line; the variable must not reach the
        // code it runs, nor the processes that code starts.
        unsetenv("K_PYTHON_ENTRY_POINT");
        configInitialized = false;
        sts = RunInterpreterCommandLine(&config);
        free(entryPoint);
        return sts;
    }

    config.parse_argv = 0;
    status = InitializeInterpreter(&config);
    PyConfig_Clear(&config);
    configInitialized = false;
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }

    if (!entryPoint) {
        std::fprintf(stderr, "No entry point, did you forget PY_MAIN?\n");
        goto error;
    }

    {
        PyObject* entryPoints = PyImport_ImportModule(EntryPointsModule);
        if (entryPoints) {
            PyObject* result = PyObject_CallMethod(entryPoints, "run_constructors", nullptr);
            if (result) {
                Py_DECREF(result);
            } else {
                PyErr_Print();
            }
            Py_DECREF(entryPoints);
        } else {
            PyErr_Print();
        }
    }

    {
        char* moduleName = entryPoint;
        char* funcName = nullptr;
        if (char* colon = std::strchr(entryPoint, ':')) {
            *colon = '\0';
            funcName = colon + 1;
        }
        if (moduleName[0] == '\0') {
            moduleName = const_cast<char*>(EntryPointsModule);
        }

        if (funcName) {
            PyObject* module = PyImport_ImportModule(moduleName);
            if (!module) {
                PyErr_Print();
            } else {
                PyObject* result = PyObject_CallMethod(module, funcName, nullptr);
                Py_DECREF(module);
                if (!result) {
                    PyErr_Print();
                } else {
                    Py_DECREF(result);
                    sts = 0;
                }
            }
        } else {
            sts = RunModule(moduleName);
        }
    }

    if (Py_FinalizeEx() < 0) {
        sts = 120;
    }

error:
    if (configInitialized) {
        PyConfig_Clear(&config);
    }
    free(entryPoint);
    PyMem_RawFree(argvCopy);
    for (int i = 0; i < decoded; ++i) {
        PyMem_RawFree(argvCopy2[i]);
    }
    PyMem_RawFree(argvCopy2);
    PyMem_RawFree(oldloc);
    return sts;
}

int main(int argc, char** argv)
{
    return mainptr(argc, argv);
}
