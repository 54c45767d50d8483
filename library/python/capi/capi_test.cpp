#include "capi.h"

#include <gtest/gtest.h>

#include <string>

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
        Py_InitializeEx(0);
    }
    void TearDown() override
    {
        Py_FinalizeEx();
    }
};

const auto* const Interpreter = ::testing::AddGlobalTestEnvironment(new TInterpreter);

std::string Text(PyObject* obj)
{
    TPyRef text(PyObject_Str(obj));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.Get()) : nullptr;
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
    EXPECT_EQ(Py_REFCNT(list), 1);

    TPyRef ref(list);
    PyObject* released = ref.Release();
    EXPECT_FALSE(ref);
    EXPECT_EQ(Py_REFCNT(released), 1); // handed over, not dropped

    ref.Reset(released);
    PyObject* other = NewList();
    Py_INCREF(other);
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
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main);
    EXPECT_TRUE(guard.Enter());
}
