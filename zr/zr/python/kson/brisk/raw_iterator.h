#pragma once

// kson_lib.BriskRawIterator: load_brisk with raw set. Rows are still parsed, which is how
// their ends are found, but values are not built: each row comes back as the bytes it
// has on the wire, cut from the 1 MiB blocks of a block reader.

#include "raw_consumer.h"

#include <zr/zr/python/common/helpers.h>
#include <zr/zr/python/common/stream.h>

#include <zr/zr/library/brisk_ext/parser.h>

#include <library/cpp/zr/memory/ref.h>

#include <deque>
#include <memory>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TBriskRawIterator
    : public Py::PythonClass<TBriskRawIterator>
{
public:
    TBriskRawIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskRawIterator() override;

    static void InitType();

    //! Reads the first block (and the one after it when the first is full).
    void Initialize(
        IZeroCopyInput* inputStream,
        std::unique_ptr<IZeroCopyInput> inputStreamHolder,
        const std::vector<Py::Object>& schemas,
        const TString& rangeIndexColumnName,
        const TString& rowIndexColumnName);

    Py::Object iter() override;
    PyObject* iternext() override;

private:
    TStreamReader InputStream_;
    std::unique_ptr<TPythonBriskRawRecordBuilder> Consumer_;
    std::unique_ptr<NBriskExt::TBriskMultiTableParser<TPythonBriskRawRecordBuilder>> Parser_;
    std::unique_ptr<IZeroCopyInput> InputStreamHolder_;
    bool IsStreamFinished_ = false;
    bool IsSpent_ = false;
    std::deque<TSharedRef> Rows_;
    uint64_t ExtractedBytesCount_ = 0;

    void ExtractRow();
    void Advance();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
