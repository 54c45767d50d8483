/*
 * Checks the Python C-API helpers against a real embedded interpreter: reference ownership by
 * counting, a held or restored exception by identity, the one-interpreter rule with a live
 * sub-interpreter, the table from native exceptions to Python ones, and argument binding by its
 * exact error texts. An environment starts the interpreter before the tests and finalises it
 * afterwards, so the tests share its state, above all the pending error. A test that provokes an
 * error therefore takes or clears it before it ends, or the next one would start with it set.
 */
#include "arguments.h"
#include "capi.h"
#include "native_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using NPyCapi::TFetchedError;
using NPyCapi::TOneInterpreterGuard;
using NPyCapi::TPyRef;

namespace {
// One interpreter for the whole program (Debian's standard library from disk);
// every test runs with its lock held.
class TInterpreter : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Zero skips Python's signal handlers, so an interrupt still stops the test program in the
        // usual way.
        Py_InitializeEx(0);
    }
    void TearDown() override
    {
        Py_FinalizeEx();
    }
};

// Runs during static initialisation, before the tests start; googletest takes ownership of the
// environment object.
const auto* const Interpreter = ::testing::AddGlobalTestEnvironment(new TInterpreter);

std::string Text(PyObject* obj)
{
    TPyRef text(PyObject_Str(obj));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.Get()) : nullptr;
    // The characters belong to the string object in text, so they are copied into the result
    // before text drops it.
    return utf8 ? utf8 : "<error>";
}

// A fresh object of which the test holds the only reference.
PyObject* NewList()
{
    return PyList_New(0);
}
}

TEST(TPyRef, OwnsOneReferenceAndDropsItOnce)
{
    PyObject* list = NewList();
    Py_INCREF(list); // the test's own, to watch the count
    {
        TPyRef ref(list);
        EXPECT_EQ(Py_REFCNT(list), 2);
        TPyRef moved(std::move(ref));
        EXPECT_FALSE(ref);
        EXPECT_EQ(moved.Get(), list);
        EXPECT_EQ(Py_REFCNT(list), 2);
        TPyRef assigned;
        assigned = std::move(moved);
        EXPECT_EQ(Py_REFCNT(list), 2);
    }
    // Only assigned still held the list at the end of the block, so the count falls by one, not by
    // three.
    EXPECT_EQ(Py_REFCNT(list), 1);

    TPyRef ref(list);
    PyObject* released = ref.Release();
    EXPECT_FALSE(ref);
    EXPECT_EQ(Py_REFCNT(released), 1); // handed over, not dropped

    ref.Reset(released);
    PyObject* other = NewList();
    Py_INCREF(other);
    // The second Reset() drops the list's count from 2 to 1; without this extra reference the list
    // would be freed and the check would read dead memory.
    Py_INCREF(list);
    ref.Reset(other);
    EXPECT_EQ(Py_REFCNT(list), 1);
    EXPECT_EQ(Py_REFCNT(other), 2);
    ref.Reset();
    EXPECT_FALSE(ref);
    EXPECT_EQ(Py_REFCNT(other), 1);
    Py_DECREF(other);
    Py_DECREF(list);

    TPyRef failed(PyObject_GetAttrString(Py_None, "no_such_attribute"));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
}

TEST(TFetchedError, HoldsThePendingExceptionAside)
{
    {
        TFetchedError nothing;
        EXPECT_FALSE(nothing);
        EXPECT_EQ(nothing.Value(), nullptr);
    }

    // Set unnormalised (type and text): it is held as an instance.
    PyErr_SetString(PyExc_KeyError, "missing");
    {
        TFetchedError error;
        ASSERT_TRUE(error);
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_EQ(error.Type(), PyExc_KeyError);
        EXPECT_TRUE(PyObject_TypeCheck(error.Value(), reinterpret_cast<PyTypeObject*>(PyExc_KeyError)));
        // str() of a KeyError shows the repr of its key, hence the inner quotes.
        EXPECT_EQ(Text(error.Value()), "'missing'");
    }
    EXPECT_FALSE(PyErr_Occurred()); // dropped, not restored

    // Raised by Python code: the traceback comes along, and Restore puts it back.
    TPyRef result(PyRun_String("1 / 0", Py_eval_input, PyEval_GetBuiltins(), nullptr));
    ASSERT_FALSE(result);
    PyObject* value = nullptr;
    {
        TFetchedError error;
        ASSERT_TRUE(error);
        ASSERT_NE(error.Traceback(), nullptr);
        EXPECT_TRUE(PyTraceBack_Check(error.Traceback()));
        // Borrowed: after Restore() the interpreter owns the exception, which keeps this pointer
        // good for the identity check at the end.
        value = error.Value();
        error.Restore();
        EXPECT_FALSE(error);
    }
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ZeroDivisionError));
    TFetchedError again;
    EXPECT_EQ(again.Value(), value);
}

TEST(ModuleGlobal, LooksUpAtEachCall)
{
    TPyRef module(PyModule_New("globals_test"));
    ASSERT_TRUE(module);
    EXPECT_EQ(NPyCapi::ModuleGlobal(module.Get(), "answer"), nullptr);
    {
        TFetchedError error;
        ASSERT_TRUE(error);
        EXPECT_EQ(error.Type(), PyExc_NameError);
        EXPECT_EQ(Text(error.Value()), "name 'answer' is not defined");
    }
    TPyRef first(PyLong_FromLong(1));
    // This call does not steal the reference, so first keeps its own and drops it at the end of
    // the test.
    ASSERT_EQ(PyModule_AddObjectRef(module.Get(), "answer", first.Get()), 0);
    EXPECT_EQ(NPyCapi::ModuleGlobal(module.Get(), "answer"), first.Get());
    TPyRef second(PyLong_FromLong(1000000));
    ASSERT_EQ(PyObject_SetAttrString(module.Get(), "answer", second.Get()), 0);
    EXPECT_EQ(NPyCapi::ModuleGlobal(module.Get(), "answer"), second.Get());
}

TEST(TOneInterpreterGuard, AdmitsTheFirstInterpreterOnly)
{
    PyThreadState* main = PyThreadState_Get();
    TOneInterpreterGuard guard;

    // A guard first entered from a sub-interpreter belongs to it.
    TOneInterpreterGuard subFirst;
    // The new thread state becomes the current one, so both subFirst calls see the
    // sub-interpreter's id.
    PyThreadState* sub = Py_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(subFirst.Enter());
    EXPECT_TRUE(subFirst.Enter());
    EXPECT_FALSE(PyErr_Occurred());

    PyThreadState_Swap(main);
    EXPECT_TRUE(guard.Enter());
    EXPECT_TRUE(guard.Enter());
    EXPECT_FALSE(subFirst.Enter());
    {
        TFetchedError error;
        ASSERT_TRUE(error);
        EXPECT_EQ(error.Type(), PyExc_ImportError);
        EXPECT_EQ(Text(error.Value()), "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    }

    PyThreadState_Swap(sub);
    EXPECT_FALSE(guard.Enter());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ImportError));
    PyErr_Clear();
    // Needs sub to be the current thread state and leaves none current, so main must be swapped in
    // before further API calls.
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main);
    // The refused Enter() did not overwrite the stored id, so main is still admitted.
    EXPECT_TRUE(guard.Enter());
}

namespace {
// The Python exception (type and text) that a native exception becomes.
std::pair<PyObject*, std::string> Translated(const std::function<void()>& raise,
    NPyCapi::EBadAllocText badAlloc = NPyCapi::EBadAllocText::None)
{
    // The call must report failure and leave a Python exception pending; fetching it also leaves
    // no error behind for the next row.
    EXPECT_FALSE(NPyCapi::CallNative(raise, badAlloc));
    TFetchedError error;
    EXPECT_TRUE(error);
    // The type pointer is borrowed and outlives error because the built-in exception types live as
    // long as the interpreter.
    return {error.Type(), error ? Text(error.Value()) : std::string()};
}
}

TEST(SetErrorFromNative, OneTableForEveryModule)
{
    struct TRow
    {
        std::function<void()> Raise;
        PyObject* Type;
        std::string Text;
    };
    // Types with a common base get different results: overflow_error and range_error derive from
    // runtime_error yet have Python types of their own, while length_error, a logic_error, ends as
    // RuntimeError. The thrown int has no what(), so a fixed text is expected.
    const std::vector<TRow> rows = {
        {[] { throw std::bad_alloc(); }, PyExc_MemoryError, ""},
        {[] { throw std::bad_cast(); }, PyExc_TypeError, "std::bad_cast"},
        {[] { throw std::bad_typeid(); }, PyExc_TypeError, "std::bad_typeid"},
        {[] { throw std::domain_error("domain"); }, PyExc_ValueError, "domain"},
        {[] { throw std::invalid_argument("invalid"); }, PyExc_ValueError, "invalid"},
        {[] { throw std::ios_base::failure("stream"); }, PyExc_OSError, "stream: iostream error"},
        {[] { throw std::out_of_range("range"); }, PyExc_IndexError, "range"},
        {[] { throw std::length_error("length"); }, PyExc_RuntimeError, "length"},
        {[] { throw std::overflow_error("overflow"); }, PyExc_OverflowError, "overflow"},
        {[] { throw std::range_error("range"); }, PyExc_ArithmeticError, "range"},
        {[] { throw std::underflow_error("underflow"); }, PyExc_ArithmeticError, "underflow"},
        {[] { throw std::runtime_error("runtime"); }, PyExc_RuntimeError, "runtime"},
        {[] { throw 42; }, PyExc_RuntimeError, "Unknown exception"},
    };
    for (const TRow& row : rows) {
        const auto [type, text] = Translated(row.Raise);
        EXPECT_EQ(type, row.Type) << row.Text;
        EXPECT_EQ(text, row.Text);
    }
    EXPECT_EQ(Translated([] { throw std::bad_alloc(); }, NPyCapi::EBadAllocText::What),
        std::make_pair(PyExc_MemoryError, std::string("std::bad_alloc")));

    // A Python error already pending is the cause and stays.
    const auto [type, text] = Translated([] {
        // Set before the throw, this error must win over the RuntimeError that the native
        // exception would otherwise become.
        PyErr_SetString(PyExc_KeyError, "cause");
        throw std::runtime_error("native");
    });
    EXPECT_EQ(type, PyExc_KeyError);
    EXPECT_EQ(text, "'cause'");

    EXPECT_TRUE(NPyCapi::CallNative([] {}));
    TPyRef made(NPyCapi::Guarded([] { return PyLong_FromLong(7); }));
    EXPECT_EQ(Text(made.Get()), "7");
    EXPECT_EQ(NPyCapi::Guarded([]() -> PyObject* { throw std::out_of_range("gone"); }), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_IndexError));
    PyErr_Clear();
}

namespace {
// Binds a call written as Python source, e.g. "(1,), {'b': 2}", and gives the bound
// values as text ("1 2 -") or the TypeError's text.
std::string Bind(const NPyCapi::TArgumentSignature& signature, const char* call)
{
    // Evaluates to a two-element tuple that owns the arguments; the bound values are borrowed from
    // it, so pair must live until they are turned into text.
    TPyRef pair(PyRun_String(call, Py_eval_input, PyEval_GetBuiltins(), nullptr));
    if (!pair) {
        PyErr_Clear();
        return "<bad call>";
    }
    // None in the source stands for null kwargs, which keeps that case apart from an empty dict.
    PyObject* kwargs = PyTuple_GET_ITEM(pair.Get(), 1);
    PyObject* values[3] = {};
    if (!NPyCapi::BindArguments(signature, PyTuple_GET_ITEM(pair.Get(), 0), kwargs == Py_None ? nullptr : kwargs,
            values)) {
        TFetchedError error;
        return error.Type() == PyExc_TypeError ? Text(error.Value()) : "<not a TypeError>";
    }
    std::string bound;
    for (Py_ssize_t i = 0; i < signature.Max; ++i) {
        bound += (i ? " " : "") + (values[i] ? Text(values[i]) : std::string("-"));
    }
    return bound;
}
}

TEST(BindArguments, TheInterpretersTextsInEitherOrder)
{
    using NPyCapi::EArgumentErrorOrder;
    const char* const names[] = {"a", "b", "c"};
    // Parameters a and b are required and c is optional, so Required differs from Max and the
    // count errors say "at least" or "at most".
    const NPyCapi::TArgumentSignature keywordsFirst{"f", names, 2, 3};
    const NPyCapi::TArgumentSignature missingFirst{"f", names, 2, 3, EArgumentErrorOrder::MissingFirst};
    const NPyCapi::TArgumentSignature exact{"g", names, 1, 1};
    struct TRow
    {
        const char* Call;
        std::string KeywordsFirst;
        std::string MissingFirst;
    };
    // Take "(), {'a': 1}". With keywords first, one required parameter is filled by keyword, 0 + 1
    // is below 2, and the error gives the positional count, 0. With missing first, the walk finds
    // a at index 0, misses b at index 1 and reports that index, 1.
    const std::vector<TRow> rows = {
        {"(1, 2), None", "1 2 -", "1 2 -"},
        {"(1,), {'c': 3, 'b': 2}", "1 2 3", "1 2 3"},
        {"(), {'b': 2, 'a': 1}", "1 2 -", "1 2 -"},
        {"(1, 2), {}", "1 2 -", "1 2 -"},
        {"(1, 2, 3, 4), None", "f() takes at most 3 positional arguments (4 given)",
            "f() takes at most 3 positional arguments (4 given)"},
        {"(1,), None", "f() takes at least 2 positional arguments (1 given)",
            "f() takes at least 2 positional arguments (1 given)"},
        {"(1,), {'c': 3}", "f() takes at least 2 positional arguments (1 given)",
            "f() takes at least 2 positional arguments (1 given)"},
        {"(1, 2), {'x': 3}", "f() got an unexpected keyword argument 'x'",
            "f() got an unexpected keyword argument 'x'"},
        {"(1, 2), {'a': 3}", "f() got multiple values for keyword argument 'a'",
            "f() got multiple values for keyword argument 'a'"},
        {"(1, 2), {1: 3}", "f() keywords must be strings", "f() keywords must be strings"},
        // Where the orders differ: a missing argument beside a wrong keyword, and the
        // count of a missing argument after one given by keyword.
        {"(), {'x': 1}", "f() got an unexpected keyword argument 'x'",
            "f() takes at least 2 positional arguments (0 given)"},
        {"(), {'a': 1}", "f() takes at least 2 positional arguments (0 given)",
            "f() takes at least 2 positional arguments (1 given)"},
        {"(1,), {1: 3}", "f() keywords must be strings", "f() takes at least 2 positional arguments (1 given)"},
    };
    for (const TRow& row : rows) {
        EXPECT_EQ(Bind(keywordsFirst, row.Call), row.KeywordsFirst) << row.Call;
        EXPECT_EQ(Bind(missingFirst, row.Call), row.MissingFirst) << row.Call;
    }
    // Required equals Max here, which selects "exactly" for too few and too many alike, and the
    // number 1 drops the plural s.
    EXPECT_EQ(Bind(exact, "(), None"), "g() takes exactly 1 positional argument (0 given)");
    EXPECT_EQ(Bind(exact, "(1, 2), None"), "g() takes exactly 1 positional argument (2 given)");

    // What a caller put into the values first stays where nothing is given.
    PyObject* values[3] = {nullptr, nullptr, Py_False};
    TPyRef args(Py_BuildValue("(ii)", 1, 2));
    // Two positional values meet Required, and with null kwargs no keyword is looked at, so slot 2
    // is not written.
    ASSERT_TRUE(NPyCapi::BindArguments(keywordsFirst, args.Get(), nullptr, values));
    EXPECT_EQ(values[2], Py_False);
}
