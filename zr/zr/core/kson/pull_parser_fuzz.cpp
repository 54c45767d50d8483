// Fuzzing of the pull parser. The first byte picks the KSON type, the block size of the
// input and the nesting limit; the rest is the document. Checks, besides the absence of
// crashes: reading item by item and transferring whole values through a cursor accept
// the same documents, the push parser accepts and rejects the same documents (unless
// either hits the nesting limit, which the two count differently; a NUL byte that ends
// the document ends it for both, but only the push parser looks at what follows it), and
// a node copied to binary form through the checked token writer reads back as the same
// items.

#include "kson_event_log.h"
#include "parser.h"
#include "pull_parser.h"
#include "pull_parser_test_helpers.h"
#include "token_writer.h"

#include <util/stream/str.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace NZR;
using namespace NZR::NKson;
using namespace NZR::NKson::NTesting;

namespace {

bool PullItems(TStringBuf data, EKsonType type, size_t blockSize, int limit, std::vector<std::string>* items)
{
    try {
        TChunkedInput input(data, blockSize);
        TKsonPullParser parser(&input, type, limit);
        while (true) {
            auto item = parser.Next();
            items->push_back(RenderItem(item));
            if (item.GetType() == EKsonItemType::EndOfStream) {
                return true;
            }
        }
    } catch (const TErrorException&) {
        return false;
    }
}

constexpr TStringBuf DepthLimitMessage = "Depth limit exceeded while parsing KSON";

//! Whether the parse ended without error, or nothing when it hit the nesting limit.
std::optional<bool> Verdict(const TErrorException* ex)
{
    if (!ex) {
        return true;
    }
    if (InnermostMessage(ex->Error()) == DepthLimitMessage) {
        return std::nullopt;
    }
    return false;
}

std::optional<bool> PushVerdict(TStringBuf data, EKsonType type, int limit)
{
    try {
        TKsonEventLog log;
        TKsonParserConfig config;
        config.MaxNestingLevel = limit;
        ParseKsonStringBuffer(data, type, &log, config);
        return Verdict(nullptr);
    } catch (const TErrorException& ex) {
        return Verdict(&ex);
    }
}

//! `read`: the bytes consumed when the parse ended without error.
std::optional<bool> PullVerdict(TStringBuf data, EKsonType type, size_t blockSize, int limit, uint64_t* read)
{
    try {
        TChunkedInput input(data, blockSize);
        TKsonPullParser parser(&input, type, limit);
        while (parser.Next().GetType() != EKsonItemType::EndOfStream) {
        }
        *read = parser.GetTotalReadSize();
        return Verdict(nullptr);
    } catch (const TErrorException& ex) {
        return Verdict(&ex);
    }
}

bool PullTransfer(TStringBuf data, EKsonType type, size_t blockSize, int limit)
{
    try {
        TChunkedInput input(data, blockSize);
        TKsonEventLog log;
        PullToConsumer(&input, type, &log, limit);
        return true;
    } catch (const TErrorException&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t control = data[0];
    auto type = static_cast<EKsonType>(control % 3);
    size_t blockSize = 1 + (control / 3) % 8;
    int limit = (control & 0x80) ? 8 : 256;
    TStringBuf document(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> items;
    bool itemsOk = PullItems(document, type, blockSize, limit, &items);
    bool transferOk = PullTransfer(document, type, blockSize, limit);
    if (itemsOk != transferOk) {
        std::abort();
    }

    uint64_t read = 0;
    auto pull = PullVerdict(document, type, blockSize, limit, &read);
    auto push = PushVerdict(pull.value_or(false) ? document.substr(0, read) : document, type, limit);
    if (pull && push && *pull != *push) {
        std::abort();
    }
    if (pull.value_or(false) && read < document.size() && document[read] != '\0') {
        std::abort();
    }

    if (itemsOk && type == EKsonType::Node) {
        TStringStream binary;
        {
            TChunkedInput input(document, blockSize);
            TKsonPullParser parser(&input, type, limit);
            TKsonPullParserCursor cursor(&parser);
            TCheckedKsonTokenWriter writer(&binary, EKsonType::Node, limit);
            cursor.TransferComplexValue(&writer);
            writer.Flush();
        }
        std::vector<std::string> copied;
        if (!PullItems(binary.Str(), EKsonType::Node, blockSize, limit, &copied) || copied != items) {
            std::abort();
        }
    }
    return 0;
}
