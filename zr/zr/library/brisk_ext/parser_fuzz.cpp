// Fuzzing of the multi-table parser over the three fixture tables of
// parser_test_helpers.h. The first byte picks the chunk size; the rest is the stream.
// Checks, besides the absence of crashes: the stream fed whole and fed in chunks gives
// the same consumer calls and the same error; a stream that parses is written back from
// the calls, through the writer, to exactly the same bytes.

#include "parser_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace NZR;
using namespace NZR::NBriskExt;
using namespace NZR::NBriskExt::NTesting;

namespace {

////////////////////////////////////////////////////////////////////////////////

// Writes every call back as Brisk, knowing the fixture's column ids.
class TReencodingConsumer
{
public:
    explicit TReencodingConsumer(IZeroCopyOutput* output)
        : Writer_(output)
    { }

    void Finish()
    {
        Writer_.Finish();
    }

    void OnBeginRow(uint16_t tableIndex)
    {
        Table_ = tableIndex;
        Writer_.WriteVariant16Tag(tableIndex);
    }
    void OnEndRow()
    {
        if (Table_ == 2) {
            Writer_.WriteVariant16Tag(NBrisk::EndOfSequenceTag16);
        }
    }
    void OnOtherColumns(TStringBuf value)
    {
        Writer_.WriteVariant16Tag(NBrisk::EndOfSequenceTag16);
        Writer_.WriteKson32(value);
    }
    void OnEntity(uint16_t columnId)
    {
        Check(IsOptional(columnId));
        Writer_.WriteVariant8Tag(0);
    }
    void OnInt64Scalar(int64_t value, uint16_t columnId)
    {
        Prefix(columnId);
        Writer_.WriteInt64(value);
    }
    void OnUint64Scalar(uint64_t value, uint16_t columnId)
    {
        Prefix(columnId);
        Writer_.WriteUint64(value);
    }
    void OnDoubleScalar(double value, uint16_t columnId)
    {
        Prefix(columnId);
        Writer_.WriteDouble(value);
    }
    void OnBooleanScalar(bool value, uint16_t columnId)
    {
        Prefix(columnId);
        Writer_.WriteBoolean(value);
    }
    void OnStringScalar(TStringBuf value, uint16_t columnId)
    {
        Prefix(columnId);
        Writer_.WriteString32(value);
    }
    void OnKsonString(TStringBuf value, uint16_t columnId)
    {
        Prefix(columnId);
        Writer_.WriteKson32(value);
    }

private:
    NBrisk::TUncheckedBriskWriter Writer_;
    uint16_t Table_ = 0;

    static void Check(bool condition)
    {
        if (!condition) {
            abort();
        }
    }

    // Dense ids are 100 + 10 * table + field, sparse ids 200 + 10 * table + index.
    static bool IsOptional(uint16_t columnId)
    {
        return columnId == 101 || columnId == 104 || columnId == 111 || columnId == 120;
    }

    void Prefix(uint16_t columnId)
    {
        Check(columnId / 10 % 10 == Table_);
        if (columnId >= 200) {
            Writer_.WriteVariant16Tag(columnId % 10);
        } else if (IsOptional(columnId)) {
            Writer_.WriteVariant8Tag(1);
        }
    }
};

std::string ErrorText(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const TErrorException*>(&e)) {
        return error->Error().GetMessage();
    }
    return e.what();
}

template <class TConsumer>
std::string Parse(TConsumer* consumer, TStringBuf stream, size_t chunkSize)
{
    auto parser = MakeFixtureParser(consumer);
    try {
        while (!stream.empty()) {
            const auto chunk = stream.substr(0, chunkSize);
            stream.Skip(chunk.size());
            parser->Read(chunk);
        }
        parser->Finish();
    } catch (const std::exception& e) {
        return ErrorText(e);
    }
    return "ok";
}

////////////////////////////////////////////////////////////////////////////////

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t chunkSize = 1 + data[0] % 16;
    const TStringBuf stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    TRecordingConsumer whole;
    const auto wholeOutcome = Parse(&whole, stream, stream.size() + 1);
    TRecordingConsumer chunked;
    const auto chunkedOutcome = Parse(&chunked, stream, chunkSize);
    if (whole.Calls != chunked.Calls || wholeOutcome != chunkedOutcome) {
        abort();
    }

    if (wholeOutcome == "ok") {
        TString written;
        TStringOutput output(written);
        TReencodingConsumer reencoder(&output);
        if (Parse(&reencoder, stream, stream.size() + 1) != "ok") {
            abort();
        }
        reencoder.Finish();
        if (TStringBuf(written) != stream) {
            abort();
        }
    }
    return 0;
}
