// Fuzz target of the JSON parser: the first byte picks the options (plain or building
// mode, node or list fragment, UTF-8 transcoding, attributes mode) and a small read size;
// the rest is the text. Reading the text in one piece and in small pieces must give the
// same events and the same verdict, failures must be TErrorException (or the core
// library's conversion error of a "$type" string), and whatever was read must write back
// as JSON.

#include "json_parser.h"
#include "json_writer.h"

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>
#include <util/stream/null.h>
#include <util/stream/str.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace NZR;
using namespace NZR::NJson;
using namespace NZR::NKson;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "JSON parser fuzz: %s\n", what);
        std::abort();
    }
}

struct TOutcome
{
    TString Kson;
    TString Error;
};

TOutcome Parse(TStringBuf json, uint8_t control, int bufferSize)
{
    auto config = New<TJsonFormatConfig>();
    config->Plain = control & 1;
    config->EncodeUtf8 = control & 4;
    config->AttributesMode = (control & 8) ? EJsonAttributesMode::Never : EJsonAttributesMode::OnDemand;
    config->BufferSize = bufferSize;
    config->MemoryLimit = 1 << 20;
    auto type = (control & 2) ? EKsonType::ListFragment : EKsonType::Node;

    TOutcome outcome;
    TStringOutput output(outcome.Kson);
    TBufferedBinaryKsonWriter writer(&output, type, /*enableRaw*/ false);
    TMemoryInput input(json.data(), json.size());
    try {
        ParseJson(&input, &writer, config, type);
        writer.Flush();
    } catch (const TErrorException& ex) {
        writer.Flush();
        const auto& error = ex.Error();
        outcome.Error = error.GetMessage();
        if (error.GetMessage() == "Error parsing JSON") {
            Check(error.InnerErrors().size() == 1, "one inner error");
            auto text = error.InnerErrors()[0].GetMessage();
            outcome.Error += ": " + text.substr(0, text.find('\n'));
        }
    } catch (const kexception&) {
        writer.Flush();
        outcome.Error = "conversion";
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t control = data[0];
    TStringBuf json(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto whole = Parse(json, control, 16384);
    auto pieces = Parse(json, control, 1 + (control >> 4) % 7);
    Check(whole.Error == pieces.Error, "the same verdict in pieces");
    Check(whole.Kson == pieces.Kson, "the same events in pieces");

    // In plain mode a list fragment that ends inside a value leaves its events unclosed.
    if (whole.Error.empty() && !((control & 1) && (control & 2))) {
        auto type = (control & 2) ? EKsonType::ListFragment : EKsonType::Node;
        auto config = New<TJsonFormatConfig>();
        config->SupportInfinity = true;
        config->EncodeUtf8 = control & 4;
        TNullOutput null;
        auto consumer = CreateJsonConsumer(&null, type, config);
        try {
            ParseKsonStringBuffer(whole.Kson, type, consumer.get());
            consumer->Flush();
        } catch (const TErrorException& ex) {
            // Without the transcoding a JSON string that holds invalid UTF-8 cannot have
            // been read; nesting deeper than the parser reads is not written either.
            Check(false, "written back as JSON");
        }
    }
    return 0;
}
