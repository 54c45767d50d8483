// The list of the start's objects and the two ways of telling whether the program's
// objects depend on them. It reaches into the collector's lists, so it is built as a
// part of the interpreter's core: the headers are those of the interpreter the
// programs link.

#define Py_BUILD_CORE 1

#include "start_objects.h"

#include <internal/pycore_frame.h>
#include <internal/pycore_gc.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_object.h>
#include <internal/pycore_pystate.h>

#include <string.h>

// The start's objects, linked through their collector headers as a generation's are.
// Empty until the start sets them aside; an object that dies unlinks itself from it.
static PyGC_Head StartObjects;

// While the walk runs, the objects of StartObjects carry this bit of the header's
// previous-pointer word, the one the collector sets on the generation it collects;
// while the census runs, the program's objects carry it, the word counting their
// references, as the collector counts them. Both clear it again before they return (no
// collection runs meanwhile: neither runs code, nor allocates).
#define MARK _PyGC_PREV_MASK_COLLECTING
#define REFS_ONE ((uintptr_t)1 << _PyGC_PREV_SHIFT)

// How deep the walk follows untracked containers and tuples: those the interpreter
// untracks (tuples and dictionaries of atomic values) hold no other untracked container
// but tuples, a few levels at most; deeper, the walk assumes a link.
#define DEPTH_LIMIT 32

// The census is tried for programs that made fewer objects: it cannot tell who holds
// the tuples of code objects, so a program that defined a function or imported a
// module goes to the walk anyway.
#define CENSUS_LIMIT 1000

static void InitList(PyGC_Head* list)
{
    list->_gc_prev = (uintptr_t)list;
    list->_gc_next = (uintptr_t)list;
}

static int IsEmpty(PyGC_Head* list)
{
    return _PyGCHead_NEXT(list) == list;
}

// Moves every object of `from` to the end of `to`, as the collector merges generations.
static void MoveAll(PyGC_Head* from, PyGC_Head* to)
{
    if (!IsEmpty(from)) {
        PyGC_Head* toTail = _PyGCHead_PREV(to);
        PyGC_Head* fromHead = _PyGCHead_NEXT(from);
        PyGC_Head* fromTail = _PyGCHead_PREV(from);
        _PyGCHead_SET_NEXT(toTail, fromHead);
        _PyGCHead_SET_PREV(fromHead, toTail);
        _PyGCHead_SET_NEXT(fromTail, to);
        _PyGCHead_SET_PREV(to, fromTail);
    }
    InitList(from);
}

void KSetStartObjectsAside(void)
{
    struct _gc_runtime_state* gc = &_PyInterpreterState_GET()->gc;
    if (StartObjects._gc_next == 0) {
        InitList(&StartObjects);
    }
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        MoveAll(&gc->generations[i].head, &StartObjects);
    }
    gc->generations[0].count = 0;
}

// Whether the program froze its objects (gc.freeze) and did not unfreeze them since:
// the interpreter would then have frozen the start's objects with them.
static int ProgramFroze(struct _gc_runtime_state* gc)
{
    return !IsEmpty(&gc->permanent_generation.head);
}

void KReturnStartObjects(void)
{
    if (StartObjects._gc_next != 0) {
        struct _gc_runtime_state* gc = &_PyInterpreterState_GET()->gc;
        MoveAll(&StartObjects, ProgramFroze(gc) ? &gc->permanent_generation.head : &gc->generations[NUM_GENERATIONS - 1].head);
    }
}

// The launcher's exit callback, once registered: the exit callbacks' module keeps it from
// the program's sight (KWrapExitCallbacksModule).
static PyObject* LauncherCallback;

int KRegisterExitCallback(PyObject* func)
{
    // As atexit.register(func) does, without importing the module.
    struct atexit_state* state = &_PyInterpreterState_GET()->atexit;
    if (state->ncallbacks >= state->callback_len) {
        const int length = state->callback_len + 16;
        atexit_callback** callbacks = (atexit_callback**)PyMem_Realloc(state->callbacks, sizeof(atexit_callback*) * (size_t)length);
        if (!callbacks) {
            PyErr_NoMemory();
            return -1;
        }
        state->callbacks = callbacks;
        state->callback_len = length;
    }
    atexit_callback* callback = (atexit_callback*)PyMem_Malloc(sizeof(atexit_callback));
    PyObject* args = PyTuple_New(0);
    if (!callback || !args) {
        PyMem_Free(callback);
        Py_XDECREF(args);
        PyErr_NoMemory();
        return -1;
    }
    callback->func = Py_NewRef(func);
    callback->args = args;
    callback->kwargs = NULL;
    state->callbacks[state->ncallbacks++] = callback;
    Py_XSETREF(LauncherCallback, Py_NewRef(func));
    return 0;
}

static int IsLauncherCallback(atexit_callback* callback)
{
    return callback && LauncherCallback && callback->func == LauncherCallback;
}

// As the module's own deletion of a callback: what it held goes, which may run code.
static void DeleteCallback(struct atexit_state* state, int i)
{
    atexit_callback* callback = state->callbacks[i];
    state->callbacks[i] = NULL;
    Py_DECREF(callback->func);
    Py_DECREF(callback->args);
    Py_XDECREF(callback->kwargs);
    PyMem_Free(callback);
}

// atexit._clear: the callbacks go, but the launcher's, which stays the first.
static PyObject* ClearExitCallbacks(PyObject* module, PyObject* unused)
{
    (void)module;
    (void)unused;
    struct atexit_state* state = &_PyInterpreterState_GET()->atexit;
    atexit_callback* kept = NULL;
    for (int i = 0; i < state->ncallbacks; ++i) {
        if (!kept && IsLauncherCallback(state->callbacks[i])) {
            kept = state->callbacks[i];
            state->callbacks[i] = NULL;
        } else if (state->callbacks[i]) {
            DeleteCallback(state, i);
        }
    }
    state->ncallbacks = 0;
    if (kept) {
        state->callbacks[state->ncallbacks++] = kept;
    }
    Py_RETURN_NONE;
}

// atexit._ncallbacks: the count of the program's, the places of those unregistered too.
static PyObject* CountExitCallbacks(PyObject* module, PyObject* unused)
{
    (void)module;
    (void)unused;
    struct atexit_state* state = &_PyInterpreterState_GET()->atexit;
    Py_ssize_t count = state->ncallbacks;
    for (int i = 0; i < state->ncallbacks; ++i) {
        if (IsLauncherCallback(state->callbacks[i])) {
            --count;
            break;
        }
    }
    return PyLong_FromSsize_t(count);
}

// atexit.unregister(func): the program's callbacks equal to func go; the launcher's is
// never compared (nor shown to func's comparison).
static PyObject* UnregisterExitCallback(PyObject* module, PyObject* func)
{
    (void)module;
    struct atexit_state* state = &_PyInterpreterState_GET()->atexit;
    for (int i = 0; i < state->ncallbacks; ++i) {
        atexit_callback* callback = state->callbacks[i];
        if (!callback || IsLauncherCallback(callback)) {
            continue;
        }
        const int equal = PyObject_RichCompareBool(callback->func, func, Py_EQ);
        if (equal < 0) {
            return NULL;
        }
        // The comparison may have run code that changed the callbacks.
        if (equal && i < state->ncallbacks && state->callbacks[i] == callback) {
            DeleteCallback(state, i);
        }
    }
    Py_RETURN_NONE;
}

static PyObject* (*ExitCallbacksModuleInit)(void);
static PyMethodDef ExitCallbacksMethods[16];
static struct PyModuleDef ExitCallbacksModule;

// The module's initialisation: its definition, with the functions that would show or
// drop the launcher's callback replaced.
static PyObject* InitExitCallbacksModule(void)
{
    PyObject* made = ExitCallbacksModuleInit();
    if (!made || !PyObject_TypeCheck(made, &PyModuleDef_Type)) {
        return made;
    }
    if (!ExitCallbacksModule.m_name) {
        const struct PyModuleDef* def = (const struct PyModuleDef*)made;
        const size_t capacity = sizeof(ExitCallbacksMethods) / sizeof(ExitCallbacksMethods[0]);
        size_t count = 0;
        while (def->m_methods && def->m_methods[count].ml_name) {
            if (++count == capacity) {
                return made;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            PyMethodDef method = def->m_methods[i];
            if (strcmp(method.ml_name, "_clear") == 0) {
                method.ml_meth = ClearExitCallbacks;
            } else if (strcmp(method.ml_name, "_ncallbacks") == 0) {
                method.ml_meth = CountExitCallbacks;
            } else if (strcmp(method.ml_name, "unregister") == 0) {
                method.ml_meth = UnregisterExitCallback;
            }
            ExitCallbacksMethods[i] = method;
        }
        const struct PyModuleDef wrapped = {PyModuleDef_HEAD_INIT, def->m_name, def->m_doc, def->m_size,
            ExitCallbacksMethods, def->m_slots, def->m_traverse, def->m_clear, def->m_free};
        ExitCallbacksModule = wrapped;
    }
    return PyModuleDef_Init(&ExitCallbacksModule);
}

void KWrapExitCallbacksModule(void)
{
    for (struct _inittab* entry = PyImport_Inittab; entry->name; ++entry) {
        if (strcmp(entry->name, "atexit") == 0 && entry->initfunc != InitExitCallbacksModule) {
            ExitCallbacksModuleInit = entry->initfunc;
            entry->initfunc = InitExitCallbacksModule;
        }
    }
}

static PyObject* FromGC(PyGC_Head* g)
{
    return (PyObject*)(g + 1);
}

static int IsMarked(PyObject* op)
{
    return (_Py_AS_GC(op)->_gc_prev & MARK) != 0;
}

// Whether anything is called when `op` dies: a weak reference to it with a callback.
static int HasWeakCallbacks(PyObject* op)
{
    if (!_PyType_SUPPORTS_WEAKREFS(Py_TYPE(op))) {
        return 0;
    }
    for (PyWeakReference* ref = *(PyWeakReference**)_PyObject_GET_WEAKREFS_LISTPTR(op); ref; ref = ref->wr_next) {
        if (ref->wr_callback) {
            return 1;
        }
    }
    return 0;
}

// The set that `callback` takes a dead weak reference out of, when it is the function of
// the abstract classes' registries that does (bound to a weak reference to that set,
// it runs no code of the program); else null.
static PyObject* SetOfRemovalCallback(PyObject* callback)
{
    if (!PyCFunction_CheckExact(callback)) {
        return NULL;
    }
    PyObject* bound = PyCFunction_GET_SELF(callback);
    if (!bound || !PyWeakref_CheckRefExact(bound) || ((PyWeakReference*)bound)->wr_callback != NULL ||
        strcmp(((PyCFunctionObject*)callback)->m_ml->ml_name, "_destroy") != 0) {
        return NULL;
    }
    PyObject* set = PyWeakref_GET_OBJECT(bound);
    return PySet_CheckExact(set) ? set : NULL;
}

// Whether `op` is a weak reference whose existence nothing can observe at the exit:
// it keeps nothing alive, and it calls nothing when its referent dies but, at most, the
// function of the abstract classes' registries that takes it out of the set `set`
// holding it.
static int IsInertWeakReference(PyObject* op, PyObject* set)
{
    if (!PyWeakref_CheckRefExact(op)) {
        return 0;
    }
    PyObject* callback = ((PyWeakReference*)op)->wr_callback;
    return !callback || (set && SetOfRemovalCallback(callback) == set);
}

// Whether `op`, out of the collector's sight (its type has no support for it, or it is a
// static type), refers to no object but atomic ones: a static type, whose attributes
// cannot be set, or an object of a built-in type whose objects hold nothing else. Those
// of other such types (a datetime's time zone, a time zone's name, a newline decoder's
// decoder) may hold anything.
static int IsAtomic(PyObject* op)
{
    PyTypeObject* type = Py_TYPE(op);
    // An object that is its header alone (None, a sentinel) holds nothing.
    if (type->tp_basicsize == (Py_ssize_t)sizeof(PyObject) && type->tp_itemsize == 0) {
        return 1;
    }
    if (PyType_Check(op)) {
        return !(((PyTypeObject*)op)->tp_flags & Py_TPFLAGS_HEAPTYPE);
    }
    // The definition of an extension module holds a copy of its namespace, which the exit
    // clears itself, whatever the collector sees.
    static PyTypeObject* const atomic[] = {&PyUnicode_Type, &PyCode_Type, &PyLong_Type, &PyBytes_Type, &PyFloat_Type,
        &PyComplex_Type, &PyBool_Type, &PyRange_Type, &PyRangeIter_Type, &PyLongRangeIter_Type, &PyByteArray_Type,
        &PyCapsule_Type, &PyStdPrinter_Type, &PyModuleDef_Type, NULL};
    for (PyTypeObject* const* t = atomic; *t; ++t) {
        if (type == *t) {
            return 1;
        }
    }
    return 0;
}

// The newline decoder of the streams that read text, out of the collector's sight: the
// one of standard input was made at the start. Its layout is the interpreter's.
extern PyTypeObject PyIncrementalNewlineDecoder_Type;
struct TNewlineDecoder
{
    PyObject Base;
    PyObject* Decoder;
    PyObject* Errors;
};

// The program's objects and the untracked containers that the walk found to keep nothing
// of the program alive carry the mark of the objects set aside until the walk ends, so
// that one reached again is not looked into again: tuples share their items freely, and
// one object may be held in many places, which would make the walk's work grow with the
// product of those, or exponentially with the depth of tuples of tuples. An untracked
// container is linked, meanwhile, into this list (which makes it look tracked), a tracked
// one keeps its place in its generation. No code runs, nor is anything allocated, before
// every mark is taken off again (ClearInertMarks).
//
// A reference may be let pass for what holds it alone (sys.modules holds the program's
// objects, which the exit drops with it; a registry holds weak references its own
// removal takes out): once the walk of one object set aside has let one pass so, what
// it finds inert may be inert for that object alone, and is marked until its walk ends,
// linked into HolderSeen (a tracked one is not marked).
static PyGC_Head InertSeen;
static PyGC_Head HolderSeen;
static int InertTrackedMarked;
static int PassedForHolder;

static void MarkInert(PyObject* op)
{
    PyGC_Head* g = _Py_AS_GC(op);
    if (_PyObject_GC_IS_TRACKED(op)) {
        if (!PassedForHolder) {
            g->_gc_prev |= MARK;
            InertTrackedMarked = 1;
        }
        return;
    }
    PyGC_Head* list = PassedForHolder ? &HolderSeen : &InertSeen;
    PyGC_Head* last = _PyGCHead_PREV(list);
    g->_gc_prev = (g->_gc_prev & _PyGC_PREV_MASK_FINALIZED) | MARK | (uintptr_t)last;
    g->_gc_next = (uintptr_t)list;
    _PyGCHead_SET_NEXT(last, g);
    _PyGCHead_SET_PREV(list, g);
}

// Untracks again the untracked containers of `list`, as the collector leaves them.
static void UnlinkSeen(PyGC_Head* list)
{
    for (PyGC_Head* g = _PyGCHead_NEXT(list); g != list;) {
        PyGC_Head* next = _PyGCHead_NEXT(g);
        g->_gc_next = 0;
        g->_gc_prev &= _PyGC_PREV_MASK_FINALIZED;
        g = next;
    }
    InitList(list);
}

// Takes the marks of MarkInert off: the untracked containers are untracked again and the
// program's objects lose the mark in their generations.
static void ClearInertMarks(struct _gc_runtime_state* gc)
{
    UnlinkSeen(&HolderSeen);
    UnlinkSeen(&InertSeen);
    if (InertTrackedMarked) {
        for (int i = 0; i < NUM_GENERATIONS; ++i) {
            PyGC_Head* head = &gc->generations[i].head;
            for (PyGC_Head* g = _PyGCHead_NEXT(head); g != head; g = _PyGCHead_NEXT(g)) {
                g->_gc_prev &= ~(uintptr_t)MARK;
            }
        }
        InertTrackedMarked = 0;
    }
}

// Whether `op` is a set of inert weak references (an abstract class's registry or
// cache that the program's use of the class made) whose death calls nothing.
static int IsSetOfInertWeakReferences(PyObject* op)
{
    if (!PySet_CheckExact(op) || HasWeakCallbacks(op)) {
        return 0;
    }
    Py_ssize_t pos = 0;
    PyObject* item = NULL;
    Py_hash_t hash = 0;
    while (_PySet_NextEntry(op, &pos, &item, &hash)) {
        if (!IsInertWeakReference(item, op)) {
            return 0;
        }
    }
    MarkInert(op);
    return 1;
}

// Whether `op` is a tuple that keeps nothing of the program alive: its items are atomic
// (of a built-in type), set aside or, at any depth, such tuples. The collector untracks
// those of atomic items when it first sees them.
static int IsInertTuple(PyObject* op, int depth)
{
    if (!PyTuple_CheckExact(op) || depth >= DEPTH_LIMIT) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(op); ++i) {
        PyObject* item = PyTuple_GET_ITEM(op, i);
        if (!_PyObject_IS_GC(item)) {
            if (!IsAtomic(item)) {
                return 0;
            }
        } else if (!(_PyObject_GC_IS_TRACKED(item) && IsMarked(item)) && !IsInertTuple(item, depth + 1)) {
            return 0;
        }
    }
    MarkInert(op);
    return 1;
}

// The entries of sys that the exit sets to None, or back to the streams the interpreter
// started with, as it clears the modules: what they held goes then, as in the
// interpreter. Those of builtins go too: the exit gives it back the entries it started
// with.
static const char* const DroppedSysNames[] = {"path", "argv", "ps1", "ps2", "last_type", "last_value",
    "last_traceback", "path_hooks", "path_importer_cache", "meta_path", "__interactivehook__", "stdin", "stdout",
    "stderr", NULL};

static int IsDroppedSysName(PyObject* key)
{
    if (!PyUnicode_Check(key)) {
        return 0;
    }
    for (const char* const* name = DroppedSysNames; *name; ++name) {
        if (_PyUnicode_EqualToASCIIString(key, *name)) {
            return 1;
        }
    }
    return 0;
}

struct TWalk
{
    PyObject* Holder; // the object set aside whose references are visited
    PyObject* Modules; // sys.modules
    PyObject* ModulesByIndex; // the single-phase extension modules
    PyObject* MainModule;
    int Depth; // untracked containers entered
};

static int Visit(PyObject* op, void* arg);

// The visit of a reference that is neither atomic nor to an object set aside.
static int VisitOther(PyObject* op, struct TWalk* walk)
{
    PyTypeObject* type = Py_TYPE(op);
    if (!_PyObject_IS_GC(op)) {
        // A static type, or an object of a class without the collector's support: it
        // refers to its class, which the program may have made; those the start made are
        // of the interpreter's own (a directory entry, a lock), which hold nothing of
        // the program.
        return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) && (!_PyObject_GC_IS_TRACKED(type) || !IsMarked((PyObject*)type));
    }
    if (!_PyObject_GC_IS_TRACKED(op)) {
        // Out of the collector's sight, the start's or the program's: what it holds
        // is looked at.
        if (!type->tp_traverse) {
            return 0;
        }
        if (walk->Depth >= DEPTH_LIMIT) {
            return 1;
        }
        ++walk->Depth;
        const int linked = type->tp_traverse(op, Visit, walk);
        --walk->Depth;
        if (!linked) {
            MarkInert(op);
        }
        return linked;
    }
    // An object of the program.
    if (walk->Holder == walk->Modules || walk->Holder == walk->ModulesByIndex) {
        PassedForHolder = 1;
        return 0;
    }
    if (IsInertWeakReference(op, NULL) || IsSetOfInertWeakReferences(op) || IsInertTuple(op, 0)) {
        return 0;
    }
    if (IsInertWeakReference(op, walk->Holder)) {
        PassedForHolder = 1;
        return 0;
    }
    return 1;
}

// The visit of an object of a static type without the collector's support: atomic (a
// string, a number, code), a newline decoder, whose two references are looked at, or an
// object whose references cannot be seen, which may be the program's. A newline decoder
// that refers to another is taken for a link: the walk follows no chain of them, which
// the program may make as long, and as shared, as it likes, and which no mark can note.
static int VisitUntraversable(PyObject* op, void* arg)
{
    if (IsAtomic(op)) {
        return 0;
    }
    if (Py_TYPE(op) != &PyIncrementalNewlineDecoder_Type) {
        return 1;
    }
    struct TNewlineDecoder* decoder = (struct TNewlineDecoder*)op;
    PyObject* const held[] = {decoder->Decoder, decoder->Errors};
    for (size_t i = 0; i < sizeof(held) / sizeof(held[0]); ++i) {
        if (held[i] && (Py_TYPE(held[i]) == &PyIncrementalNewlineDecoder_Type || Visit(held[i], arg))) {
            return 1;
        }
    }
    return 0;
}

// The visit of one reference of the walk's holder (or of an untracked container it
// holds): non-zero, which ends the walk, for a link to the program's objects.
static int Visit(PyObject* op, void* arg)
{
    PyTypeObject* type = Py_TYPE(op);
    if (!(type->tp_flags & (Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HEAPTYPE))) {
        // Most are strings.
        return type == &PyUnicode_Type ? 0 : VisitUntraversable(op, arg);
    }
    struct TWalk* walk = (struct TWalk*)arg;
    if (_PyObject_IS_GC(op) && _PyObject_GC_IS_TRACKED(op) && IsMarked(op)) {
        if (op != walk->MainModule) {
            return 0;
        }
        PassedForHolder |= walk->Holder == walk->Modules;
        return walk->Holder != walk->Modules;
    }
    return VisitOther(op, walk);
}

// The visit of the values of sys that the exit does not drop before it collects.
static int VisitKeptSysEntries(PyObject* sysdict, struct TWalk* walk)
{
    Py_ssize_t pos = 0;
    PyObject* key = NULL;
    PyObject* value = NULL;
    while (PyDict_Next(sysdict, &pos, &key, &value)) {
        if (Visit(value, walk) && !IsDroppedSysName(key)) {
            return 1;
        }
    }
    return 0;
}

static void MarkStartObjects(int set)
{
    for (PyGC_Head* g = _PyGCHead_NEXT(&StartObjects); g != &StartObjects; g = _PyGCHead_NEXT(g)) {
        if (set) {
            g->_gc_prev |= MARK;
        } else {
            g->_gc_prev &= ~(uintptr_t)MARK;
        }
    }
}

// The walk over the start's objects: whether one refers to an object of the program.
static int WalkStartObjects(PyInterpreterState* interp, PyObject* mainModule)
{
    struct TWalk walk = {NULL, interp->modules, interp->modules_by_index, mainModule, 0};
    // The descriptors' traversal, shared by every kind of them: they refer to their
    // class alone, which never changes.
    const traverseproc descriptor = PyMethodDescr_Type.tp_traverse;
    int linked = 0;
    InitList(&InertSeen);
    InitList(&HolderSeen);
    MarkStartObjects(1);
    for (PyGC_Head* g = _PyGCHead_NEXT(&StartObjects); g != &StartObjects; g = _PyGCHead_NEXT(g)) {
        PyObject* op = FromGC(g);
        PyTypeObject* type = Py_TYPE(op);
        const traverseproc traverse = type->tp_traverse;
        // None of these refers to other objects than those it was made with, set aside
        // with it or atomic: a frozen set's items are hashable, and no untracked container
        // but a tuple is; a weak reference refers to its callback only. __main__ refers
        // to its namespace, which the collector sees.
        if (op == mainModule || !traverse || traverse == descriptor || type == &PyFrozenSet_Type ||
            type == &_PyWeakref_RefType) {
            continue;
        }
        walk.Holder = op;
        PassedForHolder = 0;
        linked = op == interp->sysdict ? VisitKeptSysEntries(op, &walk) : op != interp->builtins && traverse(op, Visit, &walk);
        if (PassedForHolder) {
            UnlinkSeen(&HolderSeen);
        }
        if (linked) {
            break;
        }
    }
    PassedForHolder = 0;
    ClearInertMarks(&interp->gc);
    MarkStartObjects(0);
    return linked;
}

struct TCensus
{
    PyObject* MainModule;
    Py_ssize_t MainModuleRefs; // its references from the program's objects and those dropped
};

// Counts off one reference to `op`: held by an object of the program, or one that the
// exit drops.
static int CountOff(PyObject* op, void* arg)
{
    struct TCensus* census = (struct TCensus*)arg;
    if (op == census->MainModule) {
        ++census->MainModuleRefs;
    } else if (_PyObject_IS_GC(op) && IsMarked(op)) {
        _Py_AS_GC(op)->_gc_prev -= REFS_ONE;
    }
    return 0;
}

static void CountOffHeld(PyObject* container, struct TCensus* census)
{
    if (container && Py_TYPE(container)->tp_traverse) {
        Py_TYPE(container)->tp_traverse(container, CountOff, census);
    }
}

// The census of the program's objects: whether one of them has a reference from outside
// them (from an object set aside, an untracked one, or the interpreter's own structures)
// but those that the exit drops before it collects, or __main__ has.
static int CensusOfProgramObjects(PyInterpreterState* interp, PyObject* mainModule)
{
    struct _gc_runtime_state* gc = &interp->gc;
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        PyGC_Head* head = &gc->generations[i].head;
        for (PyGC_Head* g = _PyGCHead_NEXT(head); g != head; g = _PyGCHead_NEXT(g)) {
            g->_gc_prev = (g->_gc_prev & _PyGC_PREV_MASK_FINALIZED) | MARK |
                ((uintptr_t)Py_REFCNT(FromGC(g)) << _PyGC_PREV_SHIFT);
        }
    }
    struct TCensus census = {mainModule, 0};
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        PyGC_Head* head = &gc->generations[i].head;
        for (PyGC_Head* g = _PyGCHead_NEXT(head); g != head; g = _PyGCHead_NEXT(g)) {
            CountOffHeld(FromGC(g), &census);
        }
    }
    // Dropped by the exit itself, whatever the collector sees: the exit callbacks'
    // functions and arguments, sys.modules' entries, the single-phase extension modules,
    // the entries of builtins and some of sys.
    struct atexit_state* atexit = &interp->atexit;
    for (int i = 0; i < atexit->ncallbacks; ++i) {
        atexit_callback* callback = atexit->callbacks[i];
        PyObject* held[3] = {callback ? callback->func : NULL, callback ? callback->args : NULL,
            callback ? callback->kwargs : NULL};
        for (int j = 0; j < 3; ++j) {
            if (held[j]) {
                CountOff(held[j], &census);
            }
        }
    }
    CountOffHeld(interp->modules, &census);
    CountOffHeld(interp->modules_by_index, &census);
    CountOffHeld(interp->builtins, &census);
    Py_ssize_t pos = 0;
    PyObject* key = NULL;
    PyObject* value = NULL;
    while (PyDict_Next(interp->sysdict, &pos, &key, &value)) {
        if (_PyObject_IS_GC(value) && IsMarked(value) && IsDroppedSysName(key)) {
            CountOff(value, &census);
        }
    }
    // __main__ (set aside) holds its namespace.
    CountOffHeld(mainModule, &census);
    int linked = mainModule && Py_REFCNT(mainModule) != census.MainModuleRefs;
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        PyGC_Head* head = &gc->generations[i].head;
        PyGC_Head* prev = head;
        for (PyGC_Head* g = _PyGCHead_NEXT(head); g != head; g = _PyGCHead_NEXT(g)) {
            if (!linked && (g->_gc_prev >> _PyGC_PREV_SHIFT) != 0 && !IsInertWeakReference(FromGC(g), NULL)) {
                linked = 1;
            }
            g->_gc_prev = (g->_gc_prev & _PyGC_PREV_MASK_FINALIZED) | (uintptr_t)prev;
            prev = g;
        }
    }
    return linked;
}

// Whether the program made at most `limit` objects that the collector tracks.
static int FewProgramObjects(PyInterpreterState* interp, int limit)
{
    int count = 0;
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        PyGC_Head* head = &interp->gc.generations[i].head;
        for (PyGC_Head* g = _PyGCHead_NEXT(head); g != head; g = _PyGCHead_NEXT(g)) {
            if (++count > limit) {
                return 0;
            }
        }
    }
    return 1;
}

// Whether the death of no object of `type` runs code, whatever the object: not a
// generator, a coroutine, a weak reference or a class, and without a finalizer.
static int IsQuietClass(PyTypeObject* type)
{
    if (type->tp_flags & Py_TPFLAGS_TYPE_SUBCLASS) {
        return 0;
    }
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        return !type->tp_finalize && !type->tp_del && !PyType_IsSubtype(type, &_PyWeakref_RefType);
    }
    return type != &PyGen_Type && type != &PyCoro_Type && type != &PyAsyncGen_Type && type != &_PyWeakref_RefType &&
        type != &_PyWeakref_ProxyType && type != &_PyWeakref_CallableProxyType;
}

// Whether the death of `op`, an object of the program, may run code: the finalizer of an
// instance of a class (a __del__, or the close of a file whose methods a class may
// override), a generator or coroutine that has not finished (its finally clauses), the
// callback of a weak reference but the registries' own; for a class whose instances the
// collector does not see, their finalizer. The exit runs such code after its callbacks,
// and the code may hang what it makes, or holds, on what the start made. The interpreter's
// own files run none: they flush what they hold.
static int RunsCodeAtDeath(PyObject* op)
{
    PyTypeObject* type = Py_TYPE(op);
    if (IsQuietClass(type)) {
        return 0;
    }
    if (type == &PyGen_Type || type == &PyCoro_Type || type == &PyAsyncGen_Type) {
        return ((PyGenObject*)op)->gi_frame_state < FRAME_COMPLETED;
    }
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) && (type->tp_finalize || type->tp_del)) {
        return 1;
    }
    if (PyWeakref_Check(op)) {
        PyObject* callback = ((PyWeakReference*)op)->wr_callback;
        return callback && !SetOfRemovalCallback(callback);
    }
    PyTypeObject* cls = (PyTypeObject*)op;
    return !(cls->tp_flags & Py_TPFLAGS_HAVE_GC) && (cls->tp_finalize || cls->tp_del);
}

static int ProgramRunsCodeAtExit(PyInterpreterState* interp)
{
    // Most of the program's objects are of a few classes (lists, dictionaries, tuples,
    // its own): the last quiet class seen spares the look.
    PyTypeObject* quiet = NULL;
    for (int i = 0; i < NUM_GENERATIONS; ++i) {
        PyGC_Head* head = &interp->gc.generations[i].head;
        for (PyGC_Head* g = _PyGCHead_NEXT(head); g != head; g = _PyGCHead_NEXT(g)) {
            PyObject* op = FromGC(g);
            if (Py_TYPE(op) == quiet) {
                continue;
            }
            if (RunsCodeAtDeath(op)) {
                return 1;
            }
            if (IsQuietClass(Py_TYPE(op))) {
                quiet = Py_TYPE(op);
            }
        }
    }
    return 0;
}

int KStartObjectsReachProgram(PyObject* mainModule)
{
    if (StartObjects._gc_next == 0 || IsEmpty(&StartObjects)) {
        return 0;
    }
    PyInterpreterState* interp = _PyInterpreterState_GET();
    if (ProgramFroze(&interp->gc)) {
        // Frozen with the program's, the start's objects would never be collected.
        return 0;
    }
    if (ProgramRunsCodeAtExit(interp)) {
        return 1;
    }
    if (FewProgramObjects(interp, CENSUS_LIMIT) && !CensusOfProgramObjects(interp, mainModule)) {
        return 0;
    }
    return WalkStartObjects(interp, mainModule);
}
