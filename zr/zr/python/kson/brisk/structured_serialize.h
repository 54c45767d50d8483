#pragma once

// Typed writing of Brisk rows: dump_brisk_structured(objects, streams, py_schemas,
// brisk_schemas) writes row-class instances (table 0) and output-row wrappers (the
// table they name) to one Brisk stream per table, each row as the variant16 tag 0 and
// the row as the table's row converter writes it.
//
// A row reaches its stream only whole: it is written into a buffer first and handed to
// the stream once its converter has succeeded, so a failing row leaves nothing behind.
// The streams receive the rows in 1 MiB writes and the rest at the end of the call; a
// failing final write raises.

#include <zr/zr/python/common/helpers.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! The body of kson_lib.dump_brisk_structured; returns None.
Py::Object DumpBriskStructured(Py::Tuple& args, Py::Dict& kwargs);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
