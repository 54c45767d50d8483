/*
 * Tests attachment compression through the real dispatcher pool and AsyncTransform through a
 * manual invoker. With the manual invoker a task runs only when the test asks for it, which makes
 * completion order, failure and cancellation deterministic. The last test covers the conversion of
 * mutation ids.
 */
#include <zr/zr/core/rpc/helpers.h>

#include <zr/zr/core/actions/invoker_test_helpers.h>
#include <zr/zr/core/compression/codec.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace NZR::NRpc {
namespace {

using NCompression::ECodec;

////////////////////////////////////////////////////////////////////////////////

TSharedRef Bytes(TStringBuf text)
{
    return TSharedRef::FromString(TString(text));
}

// Mixes the shapes a codec must handle: short text, a null reference, a long repetitive text and a
// single byte. The long one holds the numbers 0 to 96 over and over, each followed by a comma. A
// full cycle is 281 bytes; 206 cycles and 18 more numbers make 57930 bytes.
std::vector<TSharedRef> MakeAttachments()
{
    TString large;
    for (int index = 0; index < 20000; ++index) {
        large += Format("%v,", index % 97);
    }
    return {Bytes("first attachment"), TSharedRef(), Bytes(large), Bytes("x")};
}

// Copies the contents out so that results compare by bytes and not by address. A null reference
// and an empty one both become an empty string, so the comparison does not tell them apart.
std::vector<TString> Texts(const std::vector<TSharedRef>& refs)
{
    std::vector<TString> texts;
    for (const auto& ref : refs) {
        texts.emplace_back(ref.ToStringBuf());
    }
    return texts;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TAttachmentCompressionTest, EveryCodecReadsBack)
{
    auto attachments = MakeAttachments();
    // A set, so enumerators that share a value are tested once.
    std::set<ECodec> codecs;
    for (auto codec : TEnumTraits<ECodec>::GetDomainValues()) {
        // QuickLz is in the enum but unsupported; UnsupportedCodecThrowsFromTheCall covers it.
        if (codec != ECodec::QuickLz) {
            codecs.insert(codec);
        }
    }
    // Guards against a domain that shrinks unnoticed and leaves the loop with little to test.
    ASSERT_GT(codecs.size(), 60u);
    for (auto codec : codecs) {
        auto compressed = CompressAttachments(attachments, codec);
        ASSERT_EQ(compressed.size(), attachments.size()) << Format("%v", codec);
        // Each round trip stays within one style here: synchronous output is read back
        // synchronously, and asynchronous output below asynchronously.
        auto decompressed = DecompressAttachments(compressed, codec);
        EXPECT_EQ(Texts(decompressed), Texts(attachments)) << Format("%v", codec);

        auto asyncCompressed = AsyncCompressAttachments(attachments, codec).Get().ValueOrThrow();
        auto asyncDecompressed = AsyncDecompressAttachments(asyncCompressed, codec).Get().ValueOrThrow();
        EXPECT_EQ(Texts(asyncDecompressed), Texts(attachments)) << Format("%v", codec);
    }
}

TEST(TAttachmentCompressionTest, NoneSharesTheBytes)
{
    auto attachments = MakeAttachments();
    auto future = AsyncCompressAttachments(attachments, ECodec::None);
    // Already set on return, which shows that no pool task was needed.
    ASSERT_TRUE(future.IsSet());
    for (const auto& result : {future.Get().Value(), CompressAttachments(attachments, ECodec::None), DecompressAttachments(attachments, ECodec::None)}) {
        ASSERT_EQ(result.size(), attachments.size());
        for (size_t index = 0; index < result.size(); ++index) {
            // Equal addresses, not just equal bytes, prove that nothing was copied.
            EXPECT_EQ(result[index].Begin(), attachments[index].Begin());
            EXPECT_EQ(result[index].Size(), attachments[index].Size());
        }
    }

    auto empty = AsyncDecompressAttachments({}, ECodec::None);
    ASSERT_TRUE(empty.IsSet());
    EXPECT_TRUE(empty.Get().Value().empty());
}

TEST(TAttachmentCompressionTest, EmptyRangeWithACodec)
{
    // A real codec with nothing to do: no task is queued, and combining zero futures succeeds at
    // once with an empty vector.
    auto future = AsyncCompressAttachments({}, ECodec::Zstd_3);
    ASSERT_TRUE(future.IsSet());
    EXPECT_TRUE(future.Get().Value().empty());
    EXPECT_TRUE(DecompressAttachments({}, ECodec::Lz4).empty());
}

TEST(TAttachmentCompressionTest, UnsupportedCodecThrowsFromTheCall)
{
    auto attachments = MakeAttachments();
    struct TCase
    {
        ECodec Codec;
        TString Message;
    };
    // One named but unsupported codec and two values cast from plain integers. The error shows a
    // named value by its name and the others as the enum type with the number, as in ECodec(7).
    const TCase cases[] = {
        {ECodec::QuickLz, "Unsupported compression codec \"quick_lz\""},
        {static_cast<ECodec>(7), "Unsupported compression codec \"ECodec(7)\""},
        {static_cast<ECodec>(-1), "Unsupported compression codec \"ECodec(-1)\""},
    };
    for (const auto& testCase : cases) {
        // The empty range matters: with no attachment to process, only the lookup at the start of
        // the call can throw.
        for (auto range : {TRange<TSharedRef>(attachments), TRange<TSharedRef>()}) {
            auto expectMessage = [&](auto&& call) {
                try {
                    call();
                    // Reached only if the call returned without throwing.
                    ADD_FAILURE() << testCase.Message;
                } catch (const TErrorException& ex) {
                    EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
                }
            };
            expectMessage([&] { AsyncCompressAttachments(range, testCase.Codec); });
            expectMessage([&] { AsyncDecompressAttachments(range, testCase.Codec); });
            expectMessage([&] { CompressAttachments(range, testCase.Codec); });
            expectMessage([&] { DecompressAttachments(range, testCase.Codec); });
        }
    }
}

// Here the codec is valid and the data is not, so the error arises inside the tasks. The
// asynchronous call itself returns normally and its future carries the error; the synchronous one
// rethrows it.
TEST(TAttachmentCompressionTest, UndecodableAttachmentFailsTheCall)
{
    std::vector<TSharedRef> attachments{Bytes("not zstd at all"), Bytes("neither")};
    EXPECT_THROW(DecompressAttachments(attachments, ECodec::Zstd_3), TErrorException);
    auto result = AsyncDecompressAttachments(attachments, ECodec::Zstd_3).Get();
    EXPECT_FALSE(result.IsOK());
}

////////////////////////////////////////////////////////////////////////////////

TEST(TAsyncTransformTest, KeepsInputOrder)
{
    auto invoker = New<TManualInvoker>();
    std::vector<int> input{1, 2, 3};
    auto future = AsyncTransform(
        TRange<int>(input), [](int value) { return value * 10; }, invoker);
    ASSERT_EQ(invoker->Queue.size(), 3u);
    // Runs the tasks backwards, 2, 1, 0. The future must stay unset until the last one, and the
    // result must still follow the input order, not the order of completion.
    for (size_t index = 3; index-- > 0;) {
        EXPECT_FALSE(future.IsSet());
        invoker->Run(index);
    }
    ASSERT_TRUE(future.IsSet());
    EXPECT_EQ(future.Get().Value(), (std::vector<int>{10, 20, 30}));
}

TEST(TAsyncTransformTest, FirstFailureDecidesAndCancelsTheRest)
{
    // Size 1 has nothing left to cancel; size 3 leaves two queued tasks when element 0 fails.
    for (size_t size : {1, 3}) {
        auto invoker = New<TManualInvoker>();
        std::vector<int> input(size);
        for (size_t index = 0; index < size; ++index) {
            input[index] = static_cast<int>(index);
        }
        // The transform captures this by reference, so it must outlive every task run below.
        int calls = 0;
        auto future = AsyncTransform(
            TRange<int>(input),
            [&](int value) {
                ++calls;
                if (value == 0) {
                    THROW_ERROR_EXCEPTION("Element %v failed", value);
                }
                return value;
            },
            invoker);
        // Only element 0 throws. Its error must settle the combined future while the other tasks
        // are still queued, and must arrive unwrapped.
        invoker->Run(0);
        ASSERT_TRUE(future.IsSet());
        EXPECT_EQ(future.Get().GetMessage(), "Element 0 failed");
        // The other elements were cancelled: their tasks never call the transform.
        for (size_t index = 1; index < size; ++index) {
            invoker->Run(index);
        }
        EXPECT_EQ(calls, 1);
    }
}

TEST(TAsyncTransformTest, CancelBeforeStart)
{
    auto invoker = New<TManualInvoker>();
    std::vector<int> input{1, 2};
    int calls = 0;
    auto future = AsyncTransform(
        TRange<int>(input),
        [&](int value) {
            ++calls;
            return value;
        },
        invoker);
    // Cancelling the combined future passes on to its inputs. The queued tasks remain in the
    // invoker, so they are run next to show that they skip the transform.
    EXPECT_TRUE(future.Cancel(TError("Stop")));
    invoker->Run(0);
    invoker->Run(1);
    ASSERT_TRUE(future.IsSet());
    const auto& error = future.Get();
    EXPECT_EQ(error.GetCode(), NZR::EErrorCode::Canceled);
    EXPECT_EQ(error.GetMessage(), "Operation canceled");
    // The reason given to Cancel is kept as the inner error beneath the generic cancellation
    // error.
    ASSERT_EQ(error.InnerErrors().size(), 1u);
    EXPECT_EQ(error.InnerErrors()[0].GetMessage(), "Stop");
    EXPECT_EQ(calls, 0);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TGetMutationIdTest, Conversion)
{
    NProto::TRequestHeader header;
    // A header with no mutation id gives the null id.
    EXPECT_EQ(GetMutationId(header), TGuid());
    header.mutable_mutation_id()->set_first(1);
    header.mutable_mutation_id()->set_second(2);
    auto id = GetMutationId(header);
    EXPECT_EQ(id.Parts64[0], 1u);
    EXPECT_EQ(id.Parts64[1], 2u);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NRpc
