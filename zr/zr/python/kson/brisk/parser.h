#pragma once

// Untyped Brisk reading: load_brisk, the multi-table parser made from BriskSchema
// objects (CreateBriskMultiTableParser), and the record iterator kson_lib.BriskIterator
// that feeds the parser from a Python stream and hands out the records its consumer
// has finished.

#include "schema.h"

#include <zr/zr/python/common/helpers.h>

#include <zr/zr/library/brisk_ext/parser.h>

#include <util/stream/zerocopy.h>

#include <exception>
#include <memory>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! The body of kson_lib.load_brisk.
Py::Object LoadBrisk(Py::Tuple& args, Py::Dict& kwargs);

//! Dense field i of a table reports column id i, sparse field j id D + j: the record's
//! field indexes.
template <class TConsumer>
std::unique_ptr<NBriskExt::TBriskMultiTableParser<TConsumer>> CreateBriskMultiTableParser(
    TConsumer* consumer,
    const std::vector<Py::Object>& schemas,
    const TString& rangeIndexColumnName,
    const TString& rowIndexColumnName)
{
    std::vector<NBrisk::TBriskSchemaPtr> briskSchemas;
    std::vector<NBriskExt::TBriskTableColumnIds> columnIds;
    for (const auto& schemaObject : schemas) {
        auto schema = GetBriskSchemaObject(schemaObject);
        briskSchemas.push_back(schema->GetBriskSchema());
        auto& ids = columnIds.emplace_back();
        uint16_t id = 0;
        for (size_t i = 0; i < schema->GetDenseFieldsCount(); ++i) {
            ids.DenseFieldColumnIds.push_back(id++);
        }
        for (size_t i = 0; i < schema->GetSparseFieldsCount(); ++i) {
            ids.SparseFieldColumnIds.push_back(id++);
        }
    }
    return std::make_unique<NBriskExt::TBriskMultiTableParser<TConsumer>>(
        consumer, std::move(briskSchemas), columnIds, rangeIndexColumnName, rowIndexColumnName);
}

//! Turns a native failure of a load into KsonError "<format> load failed" with the
//! failure as its inner error, unless a Python error is pending, which is raised.
[[noreturn]] void ThrowLoadError(const TString& formatName, const std::exception& ex);

//! One step of a row iterator: `advance` reads until an item is ready or the stream
//! ends, `take` returns the next item (a new reference) or null when none is left.
//! Native failures of `advance` become the load error; the result is the slot's.
template <class TAdvance, class TTake>
PyObject* RunIteratorStep(bool initialized, const TString& formatName, TAdvance&& advance, TTake&& take)
{
    try {
        if (!initialized) {
            throw Py::RuntimeError("Iterator is not initialized");
        }
        try {
            advance();
        } catch (const Py::BaseException&) {
            throw;
        } catch (const std::exception& ex) {
            ThrowLoadError(formatName, ex);
        }
        PyObject* item = take();
        if (!item) {
            PyErr_SetNone(PyExc_StopIteration);
        }
        return item;
    } catch (const Py::BaseException&) {
        return nullptr;
    }
}

////////////////////////////////////////////////////////////////////////////////

//! The iterator over a byte stream pushed into a parser: each step reads 64 KiB blocks
//! only while no object is ready. The consumer offers BuildPending (makes the objects of
//! what the parser finished; called off the parser's coroutine), HasObject and
//! ExtractObject.
template <class TIteratorClass, class TConsumer, class TParser>
class TRowsIteratorBase
    : public Py::PythonClass<TIteratorClass>
{
public:
    static constexpr size_t BlockSize = 65536;

    TRowsIteratorBase(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs, TString formatName)
        : Py::PythonClass<TIteratorClass>(self, args, kwargs)
        , FormatName_(std::move(formatName))
    { }

    ~TRowsIteratorBase() override
    {
        Parser_.reset();
        Consumer_.reset();
    }

    static void InitType(const TString& formatName)
    {
        Name_ = formatName + "Iterator";
        Doc_ = "Iterates over stream with " + formatName + " rows";
        TypeName_ = "kson_lib." + Name_;
        auto& behaviors = Py::PythonClass<TIteratorClass>::behaviors();
        behaviors.name(TypeName_.c_str());
        behaviors.doc(Doc_.c_str());
        behaviors.supportGetattro();
        behaviors.supportSetattro();
        behaviors.supportIter();
        behaviors.readyType();
    }

    Py::Object iter() override
    {
        return this->self();
    }

    PyObject* iternext() override
    {
        return RunIteratorStep(
            InputStream_ && Consumer_ && Parser_,
            FormatName_,
            [&] { Advance(); },
            [&]() -> PyObject* {
                return Consumer_->HasObject() ? Py::new_reference_to(Consumer_->ExtractObject()) : nullptr;
            });
    }

protected:
    IZeroCopyInput* InputStream_ = nullptr;
    std::unique_ptr<TConsumer> Consumer_;
    std::unique_ptr<TParser> Parser_;

private:
    const TString FormatName_;
    bool IsStreamFinished_ = false;
    // The parser failed in the middle of the stream and must not be fed again.
    bool IsSpent_ = false;

    static inline TString Name_;
    static inline TString Doc_;
    static inline TString TypeName_;

    void Advance()
    {
        while (!Consumer_->HasObject() && !IsStreamFinished_) {
            if (IsSpent_) {
                throw Py::RuntimeError("Iteration cannot go on after a load error");
            }
            // The block is the stream's own chunk, read in place. Only an empty read
            // ends the stream: a short one may come from a pipe before its end.
            const void* data = nullptr;
            size_t size = InputStream_->Next(&data, BlockSize);
            if (size == 0) {
                IsStreamFinished_ = true;
            }
            std::exception_ptr parseError;
            try {
                if (size != 0) {
                    Parser_->Read(TStringBuf(static_cast<const char*>(data), size));
                } else {
                    Parser_->Finish();
                }
            } catch (...) {
                IsSpent_ = !IsStreamFinished_;
                parseError = std::current_exception();
            }
            // Rows finished before a failure are still handed out, a failure while
            // building them having come first.
            try {
                Consumer_->BuildPending();
            } catch (...) {
                IsSpent_ = true;
                throw;
            }
            if (parseError) {
                std::rethrow_exception(parseError);
            }
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

class TPythonBriskRecordBuilder;

class TBriskIterator
    : public TRowsIteratorBase<TBriskIterator, TPythonBriskRecordBuilder, NBriskExt::TBriskMultiTableParser<TPythonBriskRecordBuilder>>
{
public:
    static constexpr const char* FormatName = "Brisk";

    TBriskIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskIterator() override;

    static void InitType();

    void Initialize(
        IZeroCopyInput* inputStream,
        std::unique_ptr<IZeroCopyInput> inputStreamHolder,
        const std::vector<Py::Object>& schemas,
        const TString& rangeIndexColumnName,
        const TString& rowIndexColumnName,
        std::optional<TString> encoding);

private:
    std::unique_ptr<IZeroCopyInput> InputStreamHolder_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
