/*
 * Checks that what the writer emits is read back by the parser as the same events. A seeded
 * generator sends one pseudo-random tree first into an event log, which becomes the expected
 * result, and then into a writer, whose output is parsed from a whole buffer and again in blocks.
 * Both parses must reproduce the log's text. This rests on the generator drawing its random
 * numbers in the same order on each run, whatever consumer receives the events.
 */
#include "kson_corpus.h"
#include "parser.h"
#include "parser_test_helpers.h"
#include "writer.h"

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

//! Sends the events of a random tree to a consumer; the same seed gives the same tree.
class TRandomTreeGenerator
{
public:
    explicit TRandomTreeGenerator(uint64_t seed)
        : Rng_(seed)
    { }

    void Generate(IKsonConsumer* consumer, EKsonType type)
    {
        switch (type) {
            case EKsonType::Node:
                Node(consumer, 0);
                break;
            case EKsonType::ListFragment:
                for (int count = Pick(4); count > 0; --count) {
                    consumer->OnListItem();
                    Node(consumer, 1);
                }
                break;
            case EKsonType::MapFragment:
                for (int count = Pick(4); count > 0; --count) {
                    consumer->OnKeyedItem(Key());
                    Node(consumer, 1);
                }
                break;
        }
    }

private:
    std::mt19937_64 Rng_;
    TString KeyStorage_;
    TString StringStorage_;

    // The bound must be positive: zero would divide by zero, and a negative one turns into a huge
    // unsigned value before the remainder is taken.
    int Pick(int bound)
    {
        return static_cast<int>(Rng_() % bound);
    }

    // Returns 0 to maxLength bytes, with the length drawn once up front. Each byte comes from the
    // tricky set, from the full byte range or from a to z, so the result may be empty and need not
    // be valid UTF-8.
    TString RandomBytes(int maxLength)
    {
        static constexpr TStringBuf Tricky = KsonBytes("\"\\\n\t\0\x01\x7f\x80\xff;=<>[]{}#% ");
        TString result;
        for (int length = Pick(maxLength + 1); length > 0; --length) {
            switch (Pick(3)) {
                case 0: result += Tricky[Pick(Tricky.size())]; break;
                case 1: result += static_cast<char>(Rng_()); break;
                default: result += static_cast<char>('a' + Pick(26)); break;
            }
        }
        return result;
    }

    // The view points into KeyStorage_ and holds until the next call, which a nested node may
    // make; a consumer that needs the key past its callback has to copy it. Keys may be empty, and
    // they may repeat within one map.
    TStringBuf Key()
    {
        KeyStorage_ = Pick(4) == 0 ? RandomBytes(6) : TString(1, static_cast<char>('a' + Pick(26)));
        return KeyStorage_;
    }

    void Scalar(IKsonConsumer* consumer)
    {
        switch (Pick(10)) {
            case 0:
                StringStorage_ = RandomBytes(Pick(2) == 0 ? 5 : 300);
                consumer->OnStringScalar(StringStorage_);
                break;
            case 1: {
                // Rng_() in the initializer advances the generator even when another element is
                // picked, so moving it would change the trees that the seeds give.
                const int64_t values[] = {0, -1, 1, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), static_cast<int64_t>(Rng_())};
                consumer->OnInt64Scalar(values[Pick(6)]);
                break;
            }
            case 2: {
                const uint64_t values[] = {0, 1, 127, 128, std::numeric_limits<uint64_t>::max(), Rng_()};
                consumer->OnUint64Scalar(values[Pick(6)]);
                break;
            }
            case 3: {
                // NaN is unequal to itself, but the test compares log text and not doubles, so it
                // can take part.
                const double values[] = {0.0, -0.0, 1.5, -2.25e-300, 1e300, 12345.678,
                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::quiet_NaN()};
                consumer->OnDoubleScalar(values[Pick(9)]);
                break;
            }
            case 4:
                consumer->OnBooleanScalar(Pick(2) == 0);
                break;
            case 5:
                consumer->OnEntity();
                break;
            default:
                consumer->OnInt64Scalar(Pick(1000) - 500);
                break;
        }
    }

    void Node(IKsonConsumer* consumer, int depth)
    {
        if (depth < 4 && Pick(5) == 0) {
            consumer->OnBeginAttributes();
            for (int count = Pick(3); count > 0; --count) {
                consumer->OnKeyedItem(Key());
                Node(consumer, depth + 1);
            }
            consumer->OnEndAttributes();
        }
        // Depth 5 forces a scalar, which bounds the recursion. Above that level 0 to 2 give a
        // scalar, 3 a list and 4 a map.
        int kind = depth < 5 ? Pick(5) : 0;
        if (kind == 3) {
            consumer->OnBeginList();
            for (int count = Pick(5); count > 0; --count) {
                consumer->OnListItem();
                Node(consumer, depth + 1);
            }
            consumer->OnEndList();
        } else if (kind == 4) {
            consumer->OnBeginMap();
            for (int count = Pick(5); count > 0; --count) {
                consumer->OnKeyedItem(Key());
                Node(consumer, depth + 1);
            }
            consumer->OnEndMap();
        } else {
            Scalar(consumer);
        }
    }
};

TEST(TKsonPushParserRoundTripTest, WrittenTreesParseBack)
{
    const EKsonType types[] = {EKsonType::Node, EKsonType::ListFragment, EKsonType::MapFragment};
    const EKsonFormat formats[] = {EKsonFormat::Binary, EKsonFormat::Text, EKsonFormat::Pretty};
    std::mt19937_64 blockRng(7);
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        // Seeds 1, 2 and 3 give a list fragment, a map fragment and a node, and so on in turn: 100
        // trees of each type.
        auto type = types[seed % 3];
        TKsonEventLog expected;
        TRandomTreeGenerator(seed).Generate(&expected, type);
        for (auto format : formats) {
            SCOPED_TRACE(Format("seed %v, type %v, format %v", seed, type, format));
            TStringStream stream;
            {
                TKsonWriter writer(&stream, format, type);
                // A fresh generator with the same seed repeats the draws that filled the expected
                // log. The flush has to come before stream.Str() is read, or output still held by
                // the writer could be missing.
                TRandomTreeGenerator(seed).Generate(&writer, type);
                writer.Flush();
            }
            auto whole = ParseToLog(stream.Str(), type);
            ASSERT_FALSE(whole.Error) << ToString(*whole.Error) << "\n"
                                      << stream.Str();
            EXPECT_EQ(whole.Events, expected.GetLog());
            auto incremental = ParseIncrementallyToLog(stream.Str(), 1 + blockRng() % 16, type);
            ASSERT_FALSE(incremental.Error) << ToString(*incremental.Error);
            EXPECT_EQ(incremental.Events, expected.GetLog());
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
