/*
 * Splits a Brisk stream into rows and yields each as Python bytes in its original encoding.
 * Advance feeds blocks to the parser, the consumer calls ExtractRow at each row end, and
 * ExtractRow queues the matching slice of the stream in Rows_, from which iternext takes one per
 * step. One block may finish several rows or none, so the queue is used up before more is read.
 */
#include "raw_iterator.h"
#include "parser.h"

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

TBriskRawIterator::TBriskRawIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskRawIterator>(self, args, kwargs)
{ }

TBriskRawIterator::~TBriskRawIterator()
{
    Rows_.clear();
    InputStreamHolder_.reset();
    // The parser holds a raw pointer to the consumer and therefore goes first.
    Parser_.reset();
    Consumer_.reset();
}

void TBriskRawIterator::InitType()
{
    behaviors().name("kson_lib.BriskRawIterator");
    behaviors().doc("Iterates over stream with Brisk rows");
    behaviors().supportGetattro();
    behaviors().supportSetattro();
    behaviors().supportIter();
    behaviors().readyType();
}

void TBriskRawIterator::Initialize(
    IZeroCopyInput* inputStream,
    std::unique_ptr<IZeroCopyInput> inputStreamHolder,
    const std::vector<Py::Object>& schemas,
    const TString& rangeIndexColumnName,
    const TString& rowIndexColumnName)
{
    ZR_VERIFY(inputStreamHolder.get() == inputStream);
    InputStream_ = TStreamReader(inputStream);
    InputStreamHolder_ = std::move(inputStreamHolder);
    // The callback uses Parser_, which is set only on the next line; that works because rows end
    // only while the parser is being fed.
    Consumer_ = std::make_unique<TPythonBriskRawRecordBuilder>(schemas.size(), [this] { ExtractRow(); });
    Parser_ = CreateBriskMultiTableParser(Consumer_.get(), schemas, rangeIndexColumnName, rowIndexColumnName);
}

void TBriskRawIterator::ExtractRow()
{
    // The parser's count runs from the start of the stream, so the row's length is the difference
    // from the previous row end: ends at 10 and 25 give slices of 10 and 15 bytes.
    uint64_t count = Parser_->GetReadBytesCount();
    Rows_.push_back(InputStream_.ExtractPrefix(count - ExtractedBytesCount_));
    ExtractedBytesCount_ = count;
}

Py::Object TBriskRawIterator::iter()
{
    return self();
}

void TBriskRawIterator::Advance()
{
    while (Rows_.empty() && !IsStreamFinished_) {
        if (IsSpent_) {
            throw Py::RuntimeError("Iteration cannot go on after a load error");
        }
        size_t size = InputStream_.End() - InputStream_.Current();
        // An empty block alone does not mean the end: another one is fetched, and only an empty
        // block of a finished stream leads to Finish.
        if (size == 0 && !InputStream_.IsFinished()) {
            InputStream_.RefreshBlock();
            continue;
        }
        try {
            if (size != 0) {
                // ExtractRow runs inside this call, before the reader moves past the chunk.
                Parser_->Read(TStringBuf(InputStream_.Current(), size));
                InputStream_.Advance(size);
            } else {
                // Set before Finish so that a failure there does not mark the iterator as spent:
                // the error is raised once, and later steps hand out queued rows and then stop.
                IsStreamFinished_ = true;
                Parser_->Finish();
            }
        } catch (...) {
            // After a failure in mid-stream, rows already queued still come out on later steps;
            // once they are gone, the check above raises RuntimeError instead of feeding the
            // parser again.
            IsSpent_ = !IsStreamFinished_;
            throw;
        }
    }
}

PyObject* TBriskRawIterator::iternext()
{
    return RunIteratorStep(
        Consumer_ && Parser_,
        "Brisk",
        [&] { Advance(); },
        [&]() -> PyObject* {
            if (Rows_.empty()) {
                return nullptr;
            }
            TSharedRef row = std::move(Rows_.front());
            Rows_.pop_front();
            // Python gets its own copy of the bytes, so the slice is released on return.
            return CheckNew(PyBytes_FromStringAndSize(row.Begin(), row.Size()));
        });
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
