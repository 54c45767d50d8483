#pragma once

// The objects the interpreter's start made, kept out of the cyclic collector's sight
// while the program runs (the collections would walk their thousands again and again)
// and handed back to it at the exit when the program's own objects may depend on them.
//
// They are set aside in a list of the launcher's own, not in the collector's permanent
// generation: gc.freeze() and gc.unfreeze() stay the program's, and gc.get_freeze_count()
// is 0 until the program freezes. What the collector's module shows of the objects it
// tracks (gc.get_objects, gc.get_referrers, gc.get_freeze_count after gc.freeze) leaves
// them out, where the stock interpreter shows them.
//
// All of it runs with the interpreter lock held, in the main interpreter.

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets aside every object the collector tracks now.
void KSetStartObjectsAside(void);

// 1 when the program has an object whose death may run code (a __del__, a generator's
// finally clause, a weak reference's callback): the exit runs that code after its
// callbacks, and it may hang what it makes, or holds, on an object set aside.
//
// 1 when an object set aside may keep one that the program made alive: refers to an
// object made since (through untracked containers too), or refers to `mainModule`
// (which is set aside, its namespace not) other than through sys.modules. The
// references that the exit drops itself, at the same points whatever the collector
// sees, are no such link: sys.modules' entries, the interpreter's list of single-phase
// extension modules, the exit callbacks, builtins' entries, those of sys that the exit
// resets (the last exception, the module path and finders, the streams). Nor is a
// reference to an object whose release nothing can observe: a weak reference without a
// callback, an abstract class's registry of weak references, a tuple of atomic values
// or of objects set aside; nor `mainModule`'s own reference to its namespace. An object
// out of the collector's sight whose references cannot be seen (a datetime holds its
// time zone) is taken for a link, unless it is atomic.
//
// 0 otherwise, and when the program froze its objects (gc.freeze()) and did not unfreeze
// them since: frozen with them, the start's would never be collected either.
//
// A program that made only a few objects is told by a census of them (their references
// from outside them, counted as the collector counts them); any other, or one whose
// census finds such a reference, by a walk over the references of the objects set
// aside. None of it runs code.
int KStartObjectsReachProgram(PyObject* mainModule);

// Registers func, the launcher's exit callback, as the exit callbacks' module's register
// function does (it is called with no arguments after those registered later): 0, or -1
// with an exception set.
int KRegisterExitCallback(PyObject* func);

// Points the interpreter's table of built-in modules at a copy of the exit callbacks'
// module (atexit) that keeps the launcher's callback out of the program's sight and
// reach: _ncallbacks does not count it, unregister never compares it, _clear leaves it
// (the first). The program's exit callbacks are as in the stock interpreter, and the
// launcher's still runs after them. Called before the interpreter starts.
void KWrapExitCallbacksModule(void);

// Hands every object set aside back to the collector: to its oldest generation (as
// gc.unfreeze() does), or, when the program froze its objects (gc.freeze()) and did
// not unfreeze them since, to its permanent generation, where they would be with them.
void KReturnStartObjects(void);

#ifdef __cplusplus
}
#endif
