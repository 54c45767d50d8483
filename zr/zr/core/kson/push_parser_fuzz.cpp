// Fuzz target of the push parser: the first byte picks the document type and the
// options, the rest is the document. The whole-buffer parse, the incremental parse over
// blocks cut at a byte taken from the input, and the tokenizer over the same bytes must
// neither crash nor disagree: same events, same verdict (an early end of input seen by
// asking for one more block is the allowed difference; under a memory limit a binary
// string copied from several blocks may fail where one buffer passes).

#include "kson_event_log.h"
#include "parser.h"
#include "tokenizer.h"

#include <zr/zr/core/misc/error.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace NZR;
using namespace NZR::NKson;

struct TOutcome
{
    TString Events;
    bool Failed = false;
    TString InnerMessage;
};

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "push parser disagreement: %s\n", what);
        std::abort();
    }
}

TOutcome Remember(const TKsonEventLog& log, const TErrorException* ex)
{
    TOutcome outcome;
    outcome.Events = log.GetLog();
    if (ex) {
        outcome.Failed = true;
        Check(ex->Error().GetMessage() == "Error occurred while parsing KSON", "outer message");
        Check(ex->Error().InnerErrors().size() == 1, "one inner error");
        outcome.InnerMessage = ex->Error().InnerErrors()[0].GetMessage();
        // A binary string copied from several blocks reaches the limit by other amounts.
        static constexpr TStringBuf MemoryLimitPrefix = "Memory limit exceeded while parsing KSON stream";
        if (outcome.InnerMessage.StartsWith(MemoryLimitPrefix)) {
            outcome.InnerMessage = TString(MemoryLimitPrefix);
        }
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t options = data[0];
    TStringBuf text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto type = static_cast<EKsonType>(options % 3);
    TKsonParserConfig config;
    config.TrackLinePositions = options & 4;
    config.KeepErrorContext = options & 8;
    config.MaxNestingLevel = options & 16 ? 3 : (options & 32 ? 100000 : 256);
    config.MemoryLimit = options & 64 ? 16 : 0;
    size_t blockSize = 1 + (options >> 7) * 6 + (text.empty() ? 0 : static_cast<uint8_t>(text[0]) % 5);

    TOutcome whole;
    {
        TKsonEventLog log;
        try {
            ParseKsonStringBuffer(text, type, &log, config);
            whole = Remember(log, nullptr);
        } catch (const TErrorException& ex) {
            whole = Remember(log, &ex);
        }
    }

    TOutcome incremental;
    {
        TKsonEventLog log;
        try {
            TKsonParser parser(&log, type, config);
            for (size_t offset = 0; offset < text.size(); offset += blockSize) {
                auto block = text.SubStr(offset, blockSize);
                parser.Read(block.data(), block.data() + block.size());
            }
            parser.Finish();
            incremental = Remember(log, nullptr);
        } catch (const TErrorException& ex) {
            incremental = Remember(log, &ex);
        }
    }

    // A binary string that crosses blocks is copied and so counts against the memory
    // limit, while in one buffer it is not: such runs may differ in verdict.
    TStringBuf memoryLimit = "Memory limit exceeded while parsing KSON stream";
    if (whole.InnerMessage == memoryLimit || incremental.InnerMessage == memoryLimit) {
        return 0;
    }
    Check(whole.Failed == incremental.Failed, "verdict");
    if (incremental.Failed && incremental.InnerMessage == "Premature end of stream") {
        Check(whole.Events.StartsWith(incremental.Events), "events before an early end");
    } else {
        Check(whole.Events == incremental.Events, "events");
        Check(whole.InnerMessage == incremental.InnerMessage, "message");
    }

    try {
        TTokenizer tokenizer(text);
        for (int count = 0; count < 100000 && tokenizer.ParseNext(); ++count) {
            ToString(tokenizer.CurrentToken());
        }
    } catch (const TErrorException&) {
    }
    return 0;
}
