// Fuzzing of the pull parser. The first byte picks the KSON type, the block size of the
// input and the nesting limit; the rest is the document. Checks, besides the absence of
// crashes: reading item by item and transferring whole values through a cursor accept
// the same documents, and a node copied to binary form through the checked token writer
// reads back as the same items.

#include "kson_event_log.h"
#include "pull_parser.h"
#include "pull_parser_test_helpers.h"
#include "token_writer.h"

#include <util/stream/str.h>

#include <cstdint>
#include <cstdlib>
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
