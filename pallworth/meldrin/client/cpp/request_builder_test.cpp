#include "client_impl.h"
#include "request_weighing.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace NMeldrin;
using namespace NMeldrin::NPrivate;
using TPendingMessage = TClientSession::TPendingMessage;
using TRequestBuilder = TClientSession::TRequestBuilder;

namespace {
TPendingMessage Message(const TString& payload, std::vector<std::pair<TString, TString>> meta = {},
    bool withMeta = false, uint64_t ts = 1'000'000)
{
    TPendingMessage m;
    m.Message.Payload = payload;
    m.Message.Timestamp = TInstant::MicroSeconds(ts);
    if (withMeta || !meta.empty()) {
        m.Message.Meta.ConstructInPlace();
        for (auto& [k, v] : meta) {
            (*m.Message.Meta)[k] = v;
        }
    }
    m.Size = SizeOf(m.Message);
    return m;
}

// The meta maps of a batch read back from its column form.
std::vector<std::map<std::string, std::string>> DecodeMeta(const NMeldrinProto::Request_DataBatch& batch)
{
    std::vector<std::map<std::string, std::string>> maps(batch.seq_no_size());
    for (const auto& item : batch.meta()) {
        std::vector<bool> skipped(maps.size(), false);
        EXPECT_EQ(item.skip_start_size(), item.skip_length_size());
        for (int j = 0; j < item.skip_start_size(); ++j) {
            EXPECT_GE(item.skip_length(j), 1u);
            for (uint32_t p = item.skip_start(j); p < item.skip_start(j) + item.skip_length(j); ++p) {
                skipped.at(p) = true;
            }
        }
        int value = 0;
        for (size_t p = 0; p < maps.size() && value < item.value_size(); ++p) {
            if (!skipped[p]) {
                maps[p][item.key()] = item.value(value++);
            }
        }
        EXPECT_EQ(value, item.value_size());
    }
    return maps;
}

std::string SkipRuns(const NMeldrinProto::Request_MessageMetaItem& item)
{
    std::string result;
    for (int j = 0; j < item.skip_start_size(); ++j) {
        result += "(" + std::to_string(item.skip_start(j)) + "," + std::to_string(item.skip_length(j)) + ")";
    }
    return result;
}
}

TEST(TRequestWeighing, EdgeSizes)
{
    {
        TRequest tree;
        EXPECT_EQ(tree.ByteSizeLong(), 0);
        EXPECT_EQ(NMeldrinProto::Request().ByteSizeLong(), 0u);
    }
    {
        // seq_no 3 bytes, timestamp 5, the payload element 8: the batch 16, the request 18.
        TRequest tree;
        tree.DataBatch.SeqNo.Add(uint64_t(1));
        tree.DataBatch.Timestamp.Add(uint64_t(1'000'000));
        tree.DataBatch.Payload.Add().SetValue("12345");
        EXPECT_EQ(tree.DataBatch.ByteSizeLong(), 16);
        EXPECT_EQ(tree.ByteSizeLong(), 18);
    }
    {
        // A meta item with an empty key: two key bytes and a zero length in the batch.
        TRequest tree;
        auto& item = tree.DataBatch.Meta.Add();
        item.Key.SetValue("");
        EXPECT_EQ(tree.DataBatch.ByteSizeLong(), 3);
        item.Value.Add().SetValue("");
        EXPECT_EQ(item.ByteSizeLong(), 2);
        tree.DataBatch.Payload.Add().SetValue("");
        EXPECT_EQ(tree.DataBatch.ByteSizeLong(), 3 + 2 + 3);
    }
    {
        // The length prefix grows from one to two bytes at 128 bytes of content.
        TRequest tree;
        tree.DataBatch.Payload.Add().SetValue(TString(123, 'x'));
        EXPECT_EQ(tree.DataBatch.ByteSizeLong(), 2 + 1 + 123);
        EXPECT_EQ(tree.ByteSizeLong(), 1 + 1 + 126);
        tree.DataBatch.SeqNo.Add(uint64_t(1));
        EXPECT_EQ(tree.DataBatch.ByteSizeLong(), 129);
        EXPECT_EQ(tree.ByteSizeLong(), 1 + 2 + 129);
    }
    {
        // Setting a string twice keeps only the second value's size.
        TRequest tree;
        auto& item = tree.DataBatch.Meta.Add();
        item.Key.SetValue("long key");
        item.Key.SetValue("k");
        EXPECT_EQ(item.ByteSizeLong(), 3);
    }
}

TEST(TRequestBuilder, ModelMatchesTheRequestAfterEveryMessage)
{
    std::mt19937_64 rng(42);
    const std::vector<TString> keys = {"", "a", "log_level", "k3", TString(200, 'K')};
    for (int round = 0; round < 200; ++round) {
        NMeldrinProto::Request request;
        TRequestBuilder builder(request, 64 << 20, Nothing());
        const int messages = 1 + rng() % 40;
        std::vector<std::map<std::string, std::string>> expectedMeta;
        for (int i = 0; i < messages; ++i) {
            const size_t payloadSize = rng() % 5 == 0 ? 16384 + rng() % 40000 : rng() % 200;
            TString payload(payloadSize, static_cast<char>(rng()));
            std::vector<std::pair<TString, TString>> meta;
            std::map<std::string, std::string> expected;
            const bool withMeta = rng() % 3 != 0;
            if (withMeta) {
                for (const auto& key : keys) {
                    if (rng() % 2) {
                        TString value(rng() % 3 == 0 ? 0 : rng() % 300, 'v');
                        meta.emplace_back(key, value);
                        expected[key] = value;
                    }
                }
            }
            const uint64_t seqNo = rng() % 4 == 0 ? (uint64_t(1) << 63) + i : 1 + round * 100 + i;
            auto result = builder.TryAddMessage(Message(payload, meta, withMeta, rng()), seqNo);
            ASSERT_FALSE(result.LimitExceeded);
            ASSERT_EQ(builder.GetSerializedRequestSize(), request.ByteSizeLong()) << round << " " << i;
            expectedMeta.push_back(expected);
        }
        EXPECT_EQ(DecodeMeta(request.data_batch()), expectedMeta) << round;
    }
}

TEST(TRequestBuilder, ColumnForm)
{
    NMeldrinProto::Request request;
    TRequestBuilder builder(request, 1 << 20, Nothing());
    builder.TryAddMessage(Message("0", {{"a", "1"}}), 1);
    builder.TryAddMessage(Message("1"), 2);
    builder.TryAddMessage(Message("2", {{"b", "5"}, {"a", "2"}}), 3);
    builder.TryAddMessage(Message("3", {{"b", "6"}}), 4);
    builder.TryAddMessage(Message("4", {{"c", "x"}}), 5);
    const auto& batch = request.data_batch();
    ASSERT_EQ(batch.meta_size(), 3);
    EXPECT_EQ(batch.meta(0).key(), "a");
    EXPECT_EQ(SkipRuns(batch.meta(0)), "(1,1)");
    EXPECT_EQ(batch.meta(1).key(), "b");
    EXPECT_EQ(SkipRuns(batch.meta(1)), "(0,2)");
    EXPECT_EQ(batch.meta(2).key(), "c");
    EXPECT_EQ(SkipRuns(batch.meta(2)), "(0,4)");
    EXPECT_EQ(std::vector<uint64_t>(batch.seq_no().begin(), batch.seq_no().end()),
        (std::vector<uint64_t>{1, 2, 3, 4, 5}));

    NMeldrinProto::Request plain;
    TRequestBuilder noMeta(plain, 1 << 20, Nothing());
    noMeta.TryAddMessage(Message("x"), 7);
    EXPECT_EQ(plain.data_batch().meta_size(), 0);
    EXPECT_EQ(plain.data_batch().payload_size(), 1);
    EXPECT_EQ(plain.data_batch().timestamp_size(), 1);
}

TEST(TRequestBuilder, Limits)
{
    const TPendingMessage m = Message("0123456789"); // 18 accounted bytes
    {
        // Payload limit: equality is allowed, one byte more is refused.
        NMeldrinProto::Request request;
        TRequestBuilder builder(request, 36, Nothing());
        EXPECT_FALSE(builder.TryAddMessage(m, 1).LimitExceeded);
        EXPECT_FALSE(builder.TryAddMessage(m, 2).LimitExceeded);
        EXPECT_EQ(builder.GetRequestPayloadSize(), 36u);
        NMeldrinProto::Request second;
        TRequestBuilder tight(second, 35, Nothing());
        EXPECT_FALSE(tight.TryAddMessage(m, 1).LimitExceeded);
        auto refused = tight.TryAddMessage(m, 2);
        EXPECT_TRUE(refused.LimitExceeded);
        EXPECT_EQ(refused.NewRequestPayloadSize, 36u);
        EXPECT_EQ(second.data_batch().seq_no_size(), 1);
    }
    {
        // Serialized limit, and a fresh model after a refused first message.
        NMeldrinProto::Request probe;
        TRequestBuilder measure(probe, 1 << 20, Nothing());
        measure.TryAddMessage(m, 1);
        const size_t one = probe.ByteSizeLong();

        NMeldrinProto::Request request;
        TRequestBuilder builder(request, 1 << 20, one);
        auto big = builder.TryAddMessage(Message(TString(100, 'x')), 1);
        EXPECT_TRUE(big.LimitExceeded);
        EXPECT_GT(big.NewSerializedRequestSize, one);
        EXPECT_FALSE(request.has_data_batch());
        builder.ResetCounters();
        EXPECT_FALSE(builder.TryAddMessage(m, 2).LimitExceeded);
        EXPECT_EQ(builder.GetSerializedRequestSize(), one);
        EXPECT_TRUE(builder.TryAddMessage(m, 3).LimitExceeded);
        EXPECT_EQ(request.data_batch().seq_no_size(), 1);
    }
}
