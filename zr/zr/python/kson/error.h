#pragma once

// KSON failures towards Python: KsonError instances of zr.kson.common made from a
// framework error (which travels as the single inner error) or from the path of the
// value being converted (TContext: the row of a list-fragment dump and the keys,
// indices and attribute marks from the root to the value).

#include <zr/zr/python/common/helpers.h>

#include <zr/zr/core/misc/error.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

struct TPathPart
{
    TStringBuf Key;
    int32_t Index = -1;
    bool InAttributes = false;
};

struct TContext
{
    std::vector<TPathPart> Path;
    std::optional<uint64_t> RowIndex;

    TContext()
    {
        Path.reserve(16);
    }

    void Push(TStringBuf key)
    {
        Path.push_back(TPathPart{.Key = key, .Index = -1, .InAttributes = false});
    }

    void Push(int32_t index)
    {
        Path.push_back(TPathPart{.Key = {}, .Index = index, .InAttributes = false});
    }

    void PushAttributesStarted()
    {
        Path.push_back(TPathPart{.Key = {}, .Index = -1, .InAttributes = true});
    }

    void Pop();

    //! "/a/3", "/0/@x", ...; empty for an empty path.
    TString BuildPath() const;
};

////////////////////////////////////////////////////////////////////////////////

namespace NPython {

Py::Exception CreateKsonError(const TString& message, const TError& error);
Py::Exception CreateKsonError(const TString& message, const TContext* context);

//! The errors' KSON forms as KSON value classes (strings stay bytes).
Py::Object ConvertErrorsToPython(const std::vector<TError>& errors);

} // namespace NPython

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
