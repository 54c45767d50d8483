// Fuzz target of the JSON parser: the first byte picks the options (plain or building
// mode, node or list fragment, UTF-8 transcoding, attributes mode) and a small read size;
// the rest is the text. Reading the text in one piece and in small pieces must give the
// same events and the same verdict, failures must be TErrorException (or the core
// library's conversion error of a "$type" string), whatever was read must write back as
// JSON, and an independent parser (RapidJSON, validating UTF-8) must read every value
// this one accepts and the JSON written back from it, with the dialect's tokens in forms
// it reads (ToStrictJson), in every mode, plain list fragments cut inside a value
// included.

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

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// The code unit of the escape \uXXXX at `index`, or -1 when none starts there.
int EscapedUnit(std::string_view json, size_t index)
{
    if (index > json.size() || json.size() - index < 6 || json[index] != '\\' || json[index + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (size_t digit = index + 2; digit < index + 6; ++digit) {
        char ch = json[digit];
        char lower = static_cast<char>(ch | 0x20);
        if (ch >= '0' && ch <= '9') {
            unit = unit * 16 + (ch - '0');
        } else if (lower >= 'a' && lower <= 'f') {
            unit = unit * 16 + (lower - 'a' + 10);
        } else {
            return -1;
        }
    }
    return unit;
}

size_t SkipDigits(std::string_view json, size_t index)
{
    while (index < json.size() && json[index] >= '0' && json[index] <= '9') {
        ++index;
    }
    return index;
}

// The length of the number of the strict grammar that starts at `index`
// (-? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?), 0 when none does.
size_t NumberLength(std::string_view json, size_t index)
{
    size_t end = index;
    if (end < json.size() && json[end] == '-') {
        ++end;
    }
    if (end == json.size() || json[end] < '0' || json[end] > '9') {
        return 0;
    }
    end = json[end] == '0' ? end + 1 : SkipDigits(json, end);
    if (end + 1 < json.size() && json[end] == '.' && json[end + 1] >= '0' && json[end + 1] <= '9') {
        end = SkipDigits(json, end + 1);
    }
    if (end < json.size() && (json[end] == 'e' || json[end] == 'E')) {
        size_t digits = end + 1;
        if (digits < json.size() && (json[digits] == '+' || json[digits] == '-')) {
            ++digits;
        }
        if (SkipDigits(json, digits) > digits) {
            end = SkipDigits(json, digits);
        }
    }
    return end - index;
}

// A finite number that the independent parser refuses for its size alone (a zero with an
// exponent past that parser's limit, 0e400 or -0.0e999), as the value it stands for in a
// form that parser reads; otherwise the number as it is.
std::string ReadableNumber(std::string_view number)
{
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(number.data(), number.size());
    if (reader.Parse(stream, handler).Code() != rapidjson::kParseErrorNumberTooBig) {
        return std::string(number);
    }
    double value;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::string(number);
    }
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
    std::string readable(buffer, written);
    if (readable.find_first_of(".e") == std::string::npos) {
        readable += ".0";
    }
    return readable;
}

// The text in the strict grammar, for the independent parser, with the same values. The
// dialect's own extensions outside strings, the tokens inf and -inf and the blanks VT and
// FF, become a plain 0 and spaces; an escaped surrogate without its other half, which
// this parser reads as "?", becomes "?"; a number the independent parser refuses for its
// size alone becomes its value (ReadableNumber). A token rewritten outside a string stands
// apart from its neighbours, with a blank after it and, for inf and -inf, one before it,
// so that it never joins them into another token (0e400e5 does not become 0.0e5, nor
// 1e-inf 1e-0). Only for text that this parser accepted.
std::string ToStrictJson(TStringBuf text)
{
    std::string_view json(text.data(), text.size());
    std::string strict;
    strict.reserve(json.size());
    bool inString = false;
    for (size_t index = 0; index < json.size(); ++index) {
        char ch = json[index];
        if (inString) {
            int unit = EscapedUnit(json, index);
            if ((unit & 0xFC00) == 0xD800 && (EscapedUnit(json, index + 6) & 0xFC00) == 0xDC00) {
                strict.append(json.substr(index, 12));
                index += 11;
            } else if ((unit & 0xF800) == 0xD800) {
                strict += '?';
                index += 5;
            } else if (ch == '\\') {
                strict.append(json.substr(index, 2));
                ++index;
            } else {
                inString = ch != '"';
                strict += ch;
            }
        } else if (ch == '"') {
            inString = true;
            strict += ch;
        } else if (ch == '\v' || ch == '\f') {
            strict += ' ';
        } else if (ch == 'i' && json.compare(index, 3, "inf") == 0) {
            // The blank before keeps it apart from a number right before it (2inf is two
            // values of a list fragment).
            strict += " 0 ";
            index += 2;
        } else if (ch == '-' && json.compare(index + 1, 3, "inf") == 0) {
            // The sign goes with it, behind the blank.
            strict += " -0 ";
            index += 3;
        } else if (auto length = NumberLength(json, index)) {
            auto number = json.substr(index, length);
            auto readable = ReadableNumber(number);
            strict += readable;
            if (readable != number) {
                strict += ' ';
            }
            index += length - 1;
        } else {
            strict += ch;
        }
    }
    return strict;
}

bool IsStrictSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// The top-level values of a binary list fragment that are whole: their number and the
// length of the bytes they take.
struct TWholeItems
{
    int Count = 0;
    size_t Length = 0;
};

// In plain mode the events of a value that the end of the input cuts stay unclosed at the
// end of the fragment (`allowCut`); the values before it are counted. Otherwise every
// value is whole.
TWholeItems CountWholeItems(TStringBuf kson, bool allowCut)
{
    TMemoryInput input(kson.data(), kson.size());
    TKsonPullParser parser(&input, EKsonType::ListFragment, /*nestingLevelLimit*/ -1);
    TWholeItems items;
    int depth = 0;
    try {
        while (true) {
            switch (parser.Next().GetType()) {
                case EKsonItemType::EndOfStream:
                    return items;
                case EKsonItemType::BeginAttributes:
                case EKsonItemType::BeginMap:
                case EKsonItemType::BeginList:
                    ++depth;
                    continue;
                case EKsonItemType::EndAttributes:
                    // The value they belong to follows.
                    --depth;
                    continue;
                case EKsonItemType::EndMap:
                case EKsonItemType::EndList:
                    --depth;
                    break;
                default:
                    break;
            }
            if (depth == 0) {
                ++items.Count;
                items.Length = parser.GetTotalReadSize();
            }
        }
    } catch (const TErrorException&) {
        Check(allowCut && depth > 0 && parser.GetTotalReadSize() == kson.size(), "only a value cut by the end of the input is left unclosed");
        return items;
    }
}

// The independent parser reads what this one accepted: one value for a node; for a list
// fragment the `count` whole values it delivered, one after another, and then at most a
// value that the end of the input cuts.
void CrossCheck(TStringBuf json, EKsonType type, int count)
{
    constexpr unsigned Flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    auto strict = ToStrictJson(json);
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    if (type == EKsonType::Node) {
        rapidjson::MemoryStream stream(strict.data(), strict.size());
        auto result = reader.Parse<Flags>(stream, handler);
        Check(!result.IsError(), "RapidJSON reads the node");
        return;
    }

    size_t position = 0;
    for (int index = 0; index < count; ++index) {
        rapidjson::MemoryStream stream(strict.data() + position, strict.size() - position);
        auto result = reader.Parse<Flags | rapidjson::kParseStopWhenDoneFlag>(stream, handler);
        Check(!result.IsError(), "RapidJSON reads each item");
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

    if (whole.Error.empty()) {
        auto type = (control & 2) ? EKsonType::ListFragment : EKsonType::Node;
        // What is written back and checked: the whole node, or the whole values of a list
        // fragment (in plain mode the events of one cut by the end of the input are there
        // too, unclosed).
        TStringBuf kson = whole.Kson;
        int count = 1;
        if (type == EKsonType::ListFragment) {
            auto items = CountWholeItems(whole.Kson, /*allowCut*/ control & 1);
            kson = kson.substr(0, items.Length);
            count = items.Count;
        }
        auto config = New<TJsonFormatConfig>();
        config->SupportInfinity = true;
        config->EncodeUtf8 = control & 4;
        TString written;
        TStringOutput output(written);
        auto consumer = CreateJsonConsumer(&output, type, config);
        try {
            ParseKsonStringBuffer(kson, type, consumer.get());
            consumer->Flush();
        } catch (const TErrorException& ex) {
            // Without the transcoding a JSON string that holds invalid UTF-8 cannot have
            // been read; nesting deeper than the parser reads is not written either.
            Check(false, "written back as JSON");
        }
        CrossCheck(json, type, count);
        // The strings read are well-formed UTF-8 (or bytes transcoded to it), whatever
        // escapes they came from.
        CrossCheck(written, type, count);
    }
    return 0;
}
