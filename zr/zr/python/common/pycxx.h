#pragma once

// PyCXX, the C++ wrapper of the interpreter's objects and extension modules and
// classes, without the warnings of its own code.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Wcast-function-type"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <CXX/Extensions.hxx>
#include <CXX/Objects.hxx>
#pragma GCC diagnostic pop
