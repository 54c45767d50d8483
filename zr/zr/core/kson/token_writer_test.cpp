/*
 * Pins the exact bytes that two binary KSON token writers produce, and the token orders that the
 * checked one refuses. Tables of cases pair lambdas that call a writer with the bytes expected in
 * a string stream. The unchecked writer is also run over an output with tiny blocks, to show that
 * block boundaries do not change the bytes. Refusals are matched by message and by what is left
 * behind: a refused token must add nothing to those accepted before it.
 */
#include "token_writer.h"

#include <zr/zr/core/misc/error.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

template <class TWriter>
TString WriteTokens(const std::function<void(TWriter*)>& tokens, EKsonType type = EKsonType::Node)
{
    TStringStream stream;
    {
        // The inner scope destroys the writer before the stream is read. Flush is not called here,
        // so each comparison also depends on the destructor handing over the last bytes.
        TWriter writer(&stream, type);
        tokens(&writer);
    }
    return stream.Str();
}

TEST(TUncheckedKsonTokenWriterTest, TokenBytes)
{
    using TTokens = std::function<void(TUncheckedKsonTokenWriter*)>;
    struct TCase
    {
        TTokens Tokens;
        // Bytes with a zero inside are given with a length, as a view made from a plain literal
        // ends at the first zero.
        TStringBuf Bytes;
    };
    // Signed integers are zigzag-encoded before the varint: -1 becomes 1, and 150 becomes 300,
    // which is 0x2C with the continuation bit (0xAC), then 2. Unsigned ones go in as they are, so
    // 128 is 0x80 0x01. A string's length is zigzagged too: three characters give 6.
    TCase cases[] = {
        {[](auto* w) { w->WriteBinaryString(""); }, TStringBuf("\x01\x00", 2)},
        {[](auto* w) { w->WriteBinaryString("xyz"); }, "\x01\x06xyz"},
        {[](auto* w) { w->WriteBinaryInt64(-1); }, "\x02\x01"},
        {[](auto* w) { w->WriteBinaryInt64(150); }, "\x02\xAC\x02"},
        {[](auto* w) { w->WriteBinaryInt64(std::numeric_limits<int64_t>::min()); }, "\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
        {[](auto* w) { w->WriteBinaryUint64(std::numeric_limits<uint64_t>::max()); }, "\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
        {[](auto* w) { w->WriteBinaryUint64(128); }, "\x06\x80\x01"},
        {[](auto* w) { w->WriteBinaryDouble(1.0); }, TStringBuf("\x03\x00\x00\x00\x00\x00\x00\xF0\x3F", 9)},
        {[](auto* w) { w->WriteBinaryBoolean(true); w->WriteBinaryBoolean(false); }, "\x05\x04"},
        {[](auto* w) {
             w->WriteBeginMap();
             w->WriteEndMap();
             w->WriteBeginAttributes();
             w->WriteEndAttributes();
             w->WriteBeginList();
             w->WriteEndList();
             w->WriteItemSeparator();
             w->WriteKeyValueSeparator();
             w->WriteEntity();
         },
            "{}<>[];=#"},
        // Nothing is checked.
        {[](auto* w) { w->WriteEndMap(); w->WriteBinaryInt64(1); w->WriteBinaryInt64(2); }, "}\x02\x02\x02\x04"},
        {[](auto* w) { w->WriteRawNodeUnchecked("any {bytes"); }, "any {bytes"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(WriteTokens<TUncheckedKsonTokenWriter>(testCase.Tokens), testCase.Bytes);
    }
    EXPECT_EQ(WriteTokens<TUncheckedKsonTokenWriter>([](auto*) {}), "");
}

// A zero-copy output with tiny blocks, so that tokens straddle blocks.
class TTinyBlockOutput
    : public IZeroCopyOutput
{
public:
    explicit TTinyBlockOutput(size_t blockSize)
        : BlockSize_(blockSize)
    { }

    // Includes the whole block last handed out, so it equals the written bytes only once the
    // unused tail has been undone.
    TString Data;

private:
    const size_t BlockSize_;

    size_t DoNext(void** ptr) override
    {
        // The block is the newly grown tail of Data. Growing may move the string's memory, so a
        // pointer from an earlier call must not be used after this one.
        size_t old = Data.size();
        Data.resize(old + BlockSize_);
        *ptr = Data.begin() + old;
        return BlockSize_;
    }

    void DoUndo(size_t len) override
    {
        Data.resize(Data.size() - len);
    }

    void DoWrite(const void* buf, size_t len) override
    {
        Data.append(static_cast<const char*>(buf), len);
    }
};

TEST(TUncheckedKsonTokenWriterTest, BlockBoundaries)
{
    // Token lengths vary: the signed values take ten varint bytes, the unsigned ones grow from one
    // to eight, and the strings run from 0 to 147 characters, with a two-byte length from 66
    // characters on.
    auto tokens = [](TUncheckedKsonTokenWriter* w) {
        w->WriteBeginList();
        for (int index = 0; index < 50; ++index) {
            w->WriteBinaryInt64(std::numeric_limits<int64_t>::max() - index);
            w->WriteItemSeparator();
            w->WriteBinaryUint64(uint64_t(1) << index);
            w->WriteItemSeparator();
            w->WriteBinaryString(TString(index * 3, 's'));
            w->WriteItemSeparator();
            w->WriteBinaryDouble(index * 0.25);
            w->WriteItemSeparator();
        }
        w->WriteEndList();
    };
    // The reference comes from the same writer over a string stream, so this test shows only that
    // blocks do not matter; TokenBytes pins the literal bytes.
    TString expected = WriteTokens<TUncheckedKsonTokenWriter>(tokens);
    // A signed integer here is 11 bytes with its marker, so 10 is one byte short of it and 11 an
    // exact fit, while 1 splits every multi-byte token.
    for (size_t blockSize : {1, 2, 4, 5, 9, 10, 11, 100}) {
        TTinyBlockOutput output(blockSize);
        {
            TUncheckedKsonTokenWriter writer(&output);
            tokens(&writer);
            writer.Flush();
            // Compared while the writer is still alive: Flush must hand back the unused part of
            // the block, or Data would end in extra bytes.
            EXPECT_EQ(output.Data, expected) << blockSize;
        }
        EXPECT_EQ(output.Data, expected) << blockSize;
    }
}

TEST(TUncheckedKsonTokenWriterTest, LongStringIsRefused)
{
    TStringStream stream;
    TUncheckedKsonTokenWriter writer(&stream);
    // The view claims 2^31 bytes over a one-character literal, so the length has to be refused
    // before the data is read. It is one more than the largest signed 32-bit value, 2147483647.
    EXPECT_THROW(writer.WriteBinaryString(TStringBuf("x", size_t(1) << 31)), TErrorException);
    writer.Flush();
    // Not even the string marker may have been written before the refusal.
    EXPECT_EQ(stream.Str(), "");
}

////////////////////////////////////////////////////////////////////////////////

using TCheckedTokens = std::function<void(TCheckedKsonTokenWriter*)>;

TEST(TCheckedKsonTokenWriterTest, AcceptedSequences)
{
    struct TCase
    {
        EKsonType Type;
        TCheckedTokens Tokens;
        // Literals are split where a hex escape is followed by "a", which would otherwise be read
        // as one more hex digit.
        TStringBuf Bytes;
    };
    TCase cases[] = {
        {EKsonType::Node, [](auto* w) {
             w->WriteBeginList();
             w->WriteBinaryInt64(1);
             w->WriteItemSeparator();
             w->WriteBinaryInt64(2);
             // A separator after the last item is accepted before the closing bracket; the
             // attributes case below closes without one.
             w->WriteItemSeparator();
             w->WriteEndList();
         },
            "[\x02\x02;\x02\x04;]"},
        {EKsonType::Node, [](auto* w) { w->WriteBeginMap(); w->WriteEndMap(); }, "{}"},
        {EKsonType::Node, [](auto* w) {
             w->WriteBeginMap();
             w->WriteBinaryString("a");
             w->WriteKeyValueSeparator();
             w->WriteEntity();
             w->WriteItemSeparator();
             w->WriteEndMap();
         },
            "{\x01\x02"
            "a=#;}"},
        {EKsonType::Node, [](auto* w) {
             w->WriteBeginAttributes();
             w->WriteBinaryString("a");
             w->WriteKeyValueSeparator();
             w->WriteBinaryInt64(1);
             w->WriteEndAttributes();
             w->WriteBinaryBoolean(true);
         },
            "<\x01\x02"
            "a=\x02\x02>\x05"},
        {EKsonType::ListFragment, [](auto* w) {
             w->WriteBinaryInt64(1);
             w->WriteItemSeparator();
             w->WriteBinaryDouble(0);
             w->WriteItemSeparator();
         },
            TStringBuf("\x02\x02;\x03\x00\x00\x00\x00\x00\x00\x00\x00;", 13)},
        {EKsonType::MapFragment, [](auto* w) {
             w->WriteBinaryString("k");
             w->WriteKeyValueSeparator();
             // An unsigned 3 stays 3, where a signed one would be written as 6.
             w->WriteBinaryUint64(3);
             w->WriteItemSeparator();
         },
            "\x01\x02k=\x06\x03;"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(WriteTokens<TCheckedKsonTokenWriter>(testCase.Tokens, testCase.Type), testCase.Bytes);
    }
}

TEST(TCheckedKsonTokenWriterTest, RefusedTokens)
{
    struct TCase
    {
        TString Name;
        EKsonType Type;
        // Nesting limit for the writer. With 3, two open lists are accepted and the third is
        // refused.
        int Limit;
        TCheckedTokens Accepted;
        TCheckedTokens Refused;
        // Compared in full, so the "list_fragment" hint is required for a separator after a node
        // and must be absent for a second node.
        TString Message;
        TStringBuf AcceptedBytes;
    };
    TCase cases[] = {
        {"separator after a node", EKsonType::Node, 256,
            [](auto* w) { w->WriteBinaryInt64(1); },
            [](auto* w) { w->WriteItemSeparator(); },
            "Unexpected \";\", expected \"no further tokens (kson is completed)\"; maybe you should use kson_type = \"list_fragment\"",
            "\x02\x02"},
        {"second node", EKsonType::Node, 256,
            [](auto* w) { w->WriteBinaryInt64(1); },
            [](auto* w) { w->WriteBinaryInt64(2); },
            "Unexpected \"value\", expected \"no further tokens (kson is completed)\"",
            "\x02\x02"},
        {"separator first in list", EKsonType::Node, 256,
            [](auto* w) { w->WriteBeginList(); },
            [](auto* w) { w->WriteItemSeparator(); },
            "Unexpected \";\", expected \"value\"",
            "["},
        {"two values in list", EKsonType::Node, 256,
            [](auto* w) { w->WriteBeginList(); w->WriteBinaryInt64(1); },
            [](auto* w) { w->WriteBinaryInt64(2); },
            "Unexpected \"value\", expected \";\"",
            "[\x02\x02"},
        {"integer key", EKsonType::Node, 256,
            [](auto* w) { w->WriteBeginMap(); },
            [](auto* w) { w->WriteBinaryInt64(1); },
            "Cannot parse key of map; expected \"string\" got \"Int64Value\"",
            "{"},
        {"map as key", EKsonType::Node, 256,
            [](auto* w) { w->WriteBeginMap(); },
            [](auto* w) { w->WriteBeginMap(); },
            "Unexpected \"{\", expected \"key\"",
            "{"},
        {"several attribute maps", EKsonType::Node, 256,
            [](auto* w) {
                w->WriteBeginAttributes();
                w->WriteBinaryString("a");
                w->WriteKeyValueSeparator();
                w->WriteBinaryInt64(1);
                w->WriteEndAttributes();
            },
            [](auto* w) { w->WriteBeginAttributes(); },
            "Value cannot have several attribute maps",
            "<\x01\x02"
            "a=\x02\x02>"},
        {"depth limit", EKsonType::Node, 3,
            [](auto* w) { w->WriteBeginList(); w->WriteBeginList(); },
            [](auto* w) { w->WriteBeginList(); },
            "Depth limit exceeded while parsing KSON",
            "[["},
        {"map fragment integer key", EKsonType::MapFragment, 256,
            [](auto*) {},
            [](auto* w) { w->WriteBinaryInt64(1); },
            "Cannot parse key of map fragment; expected string got \"Int64Value\"",
            ""},
        {"long string", EKsonType::Node, 256,
            [](auto*) {},
            [](auto* w) { w->WriteBinaryString(TStringBuf("x", size_t(1) << 31)); },
            "String of 2147483648 bytes is too long for binary KSON; at most 2147483647 bytes are allowed",
            ""},
    };
    for (const auto& testCase : cases) {
        TStringStream stream;
        {
            // The scope often ends with the KSON unfinished, as after "[[". Destruction must still
            // pass on the accepted bytes, and without throwing.
            TCheckedKsonTokenWriter writer(&stream, testCase.Type, testCase.Limit);
            testCase.Accepted(&writer);
            try {
                testCase.Refused(&writer);
                // Reached only if nothing was thrown. This failure does not stop the loop, so the
                // remaining cases still run.
                ADD_FAILURE() << testCase.Name;
            } catch (const TErrorException& ex) {
                EXPECT_EQ(ex.Error().GetMessage(), testCase.Message) << testCase.Name;
                EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic);
            }
        }
        EXPECT_EQ(stream.Str(), testCase.AcceptedBytes) << testCase.Name;
    }
}

TEST(TCheckedKsonTokenWriterTest, ValueRequiredAfterAttributes)
{
    TStringStream stream;
    TCheckedKsonTokenWriter writer(&stream);
    writer.WriteBeginAttributes();
    writer.WriteEndAttributes();
    // The attributed value is still required: a separator or an end is refused.
    EXPECT_THROW(writer.WriteItemSeparator(), TErrorException);
    // The refused separator must leave the state as it was: the entity is still accepted as the
    // attributed value, and no ";" shows up in the output.
    writer.WriteEntity();
    writer.Flush();
    EXPECT_EQ(stream.Str(), "<>#");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
