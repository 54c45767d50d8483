// Fuzz target of the JSON parser: the first byte picks the options (plain or building
// mode, node or list fragment, UTF-8 transcoding, attributes mode) and a small read size;
// the rest is the text. Reading the text in one piece and in small pieces must give the
// same events and the same verdict, failures must be TErrorException (or the core
// library's conversion error of a "$type" string), whatever was read must write back as
// JSON, and an independent parser (RapidJSON, validating UTF-8) must read every value
// this one accepts and the JSON written back from it.

#include "json_parser.h"
#include "json_writer.h"

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// The text in the strict grammar, for the independent parser: the dialect's own
// extensions outside strings, the tokens inf and -inf and the blanks VT and FF, become a
// plain 0 and spaces. Only for text that this parser accepted.
std::string ToStrictJson(TStringBuf json)
{
    std::string strict(json.data(), json.size());
    bool inString = false;
    for (size_t index = 0; index < strict.size(); ++index) {
        char& ch = strict[index];
        if (inString) {
            if (ch == '\\') {
                ++index;
            } else if (ch == '"') {
                inString = false;
            }
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '\v' || ch == '\f') {
            ch = ' ';
        } else if (ch == 'i' && strict.compare(index, 3, "inf") == 0) {
            // A blank keeps it apart from a number right before it (2inf is two values
            // of a list fragment); -inf keeps its sign.
            bool negative = index > 0 && strict[index - 1] == '-';
            strict.replace(index, 3, negative ? "0  " : " 0 ");
            index += 2;
        }
    }
    return strict;
}

bool IsStrictSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// What the independent parser refuses on its own account: an escaped high surrogate that
// no low one follows (this dialect reads it as "?", as the grammar lets it), and a number
// whose exponent alone passes its limit though the value is finite (0e400, 0.001e310).
bool IsAllowedDifference(rapidjson::ParseErrorCode code)
{
    return code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid || code == rapidjson::kParseErrorNumberTooBig;
}

//! The number of top-level values of a binary list fragment.
int CountItems(TStringBuf kson)
{
    TMemoryInput input(kson.data(), kson.size());
    TKsonPullParser parser(&input, EKsonType::ListFragment, /*nestingLevelLimit*/ -1);
    int depth = 0;
    int count = 0;
    while (true) {
        auto type = parser.Next().GetType();
        switch (type) {
            case EKsonItemType::EndOfStream:
                return count;
            case EKsonItemType::BeginAttributes:
                ++depth;
                break;
            case EKsonItemType::BeginMap:
            case EKsonItemType::BeginList:
                count += depth == 0;
                ++depth;
                break;
            case EKsonItemType::EndAttributes:
            case EKsonItemType::EndMap:
            case EKsonItemType::EndList:
                --depth;
                break;
            default:
                count += depth == 0;
                break;
        }
    }
}

// The independent parser reads what this one accepted: one value for a node; for a list
// fragment the values it delivered, one after another, and then at most a value that
// the end of the input cuts.
void CrossCheck(TStringBuf json, EKsonType type, TStringBuf kson)
{
    constexpr unsigned Flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    auto strict = ToStrictJson(json);
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    if (type == EKsonType::Node) {
        rapidjson::MemoryStream stream(strict.data(), strict.size());
        auto result = reader.Parse<Flags>(stream, handler);
        Check(!result.IsError() || IsAllowedDifference(result.Code()), "RapidJSON reads the node");
        return;
    }

    int count = CountItems(kson);
    size_t position = 0;
    for (int index = 0; index < count; ++index) {
        rapidjson::MemoryStream stream(strict.data() + position, strict.size() - position);
        auto result = reader.Parse<Flags | rapidjson::kParseStopWhenDoneFlag>(stream, handler);
        if (result.IsError()) {
            Check(IsAllowedDifference(result.Code()), "RapidJSON reads each item");
            return;
        }
        position += stream.Tell();
    }
    while (position < strict.size() && IsStrictSpace(strict[position])) {
        ++position;
    }
    if (position < strict.size()) {
        rapidjson::MemoryStream stream(strict.data() + position, strict.size() - position);
        auto result = reader.Parse<Flags>(stream, handler);
        Check(result.IsError(), "a value that RapidJSON reads whole is not dropped as cut");
    }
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
        TString written;
        TStringOutput output(written);
        auto consumer = CreateJsonConsumer(&output, type, config);
        try {
            ParseKsonStringBuffer(whole.Kson, type, consumer.get());
            consumer->Flush();
        } catch (const TErrorException& ex) {
            // Without the transcoding a JSON string that holds invalid UTF-8 cannot have
            // been read; nesting deeper than the parser reads is not written either.
            Check(false, "written back as JSON");
        }
        CrossCheck(json, type, whole.Kson);
        // The strings read are well-formed UTF-8 (or bytes transcoded to it), whatever
        // escapes they came from.
        CrossCheck(written, type, whole.Kson);
    }
    return 0;
}
