#pragma once

// TPullObjectBuilder: Python objects from the items of a KSON pull parser. Eager mode
// builds plain containers and scalars, or the value classes of zr.kson.kson_types
// when attributes are (or are always to be) set; lazy mode turns maps into lazy maps
// that keep their non-scalar values as raw KSON until read. Runs under the
// interpreter lock; the parser must outlive the builder.

#include <zr/zr/python/common/cache.h>
#include <zr/zr/python/common/helpers.h>

#include <zr/zr/core/kson/pull_parser.h>

#include <optional>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TPullObjectBuilder
{
public:
    TPullObjectBuilder(NKson::TKsonPullParser* parser, bool alwaysCreateAttributes, std::optional<TString> encoding);

    //! The value at the cursor; null with StopIteration pending at the end of the stream.
    TPyRef ParseObject(bool hasAttributes = false);
    //! A map up to `end` (EndMap, EndAttributes or EndOfStream), which is consumed.
    TPyRef ParseMap(NKson::EKsonItemType end, bool hasAttributes);
    TPyRef ParseList(bool hasAttributes);

    //! As ParseObject, but maps become lazy maps.
    TPyRef ParseObjectLazy(bool hasAttributes = false);
    TPyRef ParseMapLazy(NKson::EKsonItemType end);

private:
    NKson::TKsonPullParser* const Parser_;
    NKson::TKsonPullParserCursor Cursor_;
    const bool AlwaysCreateAttributes_;
    const std::optional<TString> Encoding_;
    const bool Utf8_;
    TPythonStringCache StringCache_;
    TPyRef EmptyTuple_;
    // The argument list of every value-wrapping class call; its item is replaced before
    // each call.
    TPyRef SingleItemTuple_;

    PyObject* Wrap(PyObject* cls, TPyRef plain);
    TPyRef ParseString(bool wrap);
};

//! The most containers (lists, maps, attribute maps) open at once inside the KSON value
//! (text or binary) that `kson` begins with: 0 for a scalar. Parser errors pass through.
int MeasureNestingDepth(TStringBuf kson);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
