// Loading one configuration of 200 parameters (50 integers, 50 strings, 50 durations, 25
// optional integers, 25 lists of strings; every tenth with an alias, used for half of
// them) from KSON text: from a tree already built, from the text through a tree (the
// node form's whole cost), and in one pass through the pull-parser cursor. Every load
// resets the defaults first and postprocesses at the end, as Deserialize does.

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kson_serializable.h>

#include <benchmark/benchmark.h>

#include <util/stream/mem.h>

#include <array>

namespace {

using namespace NZR;
using namespace NZR::NKTree;

////////////////////////////////////////////////////////////////////////////////

class TWideConfig
    : public TKsonSerializable
{
public:
    std::array<int, 50> Ints;
    std::array<TString, 50> Strings;
    std::array<TDuration, 50> Durations;
    std::array<std::optional<int>, 25> Limits;
    std::array<std::vector<TString>, 25> Lists;

    TWideConfig()
    {
        for (int index = 0; index < 50; ++index) {
            auto& parameter = RegisterParameter(Format("int_%v", index), Ints[index]).GreaterThanOrEqual(0).Default(index);
            if (index % 10 == 0) {
                parameter.Alias(Format("old_int_%v", index));
            }
            RegisterParameter(Format("string_%v", index), Strings[index]).Default("default");
            RegisterParameter(Format("duration_%v", index), Durations[index]).Default(TDuration::Seconds(1));
        }
        for (int index = 0; index < 25; ++index) {
            RegisterParameter(Format("limit_%v", index), Limits[index]).Default();
            RegisterParameter(Format("list_%v", index), Lists[index]).Default();
        }
    }
};

TString MakeDocument()
{
    TString text = "{";
    for (int index = 0; index < 50; ++index) {
        auto intKey = index % 20 == 0 ? Format("old_int_%v", index) : Format("int_%v", index);
        text += Format("%v=%v;string_%v=\"value number %v\";duration_%v=%v;", intKey, index * 7, index, index, index, index * 100);
    }
    for (int index = 0; index < 25; ++index) {
        text += Format("limit_%v=%v;list_%v=[alpha;beta;gamma];", index, index, index);
    }
    text += "}";
    return text;
}

const TString& GetDocument()
{
    static const TString document = MakeDocument();
    return document;
}

INodePtr ParseDocument()
{
    return ConvertToNode(NKson::TKsonString(GetDocument(), NKson::EKsonType::Node), GetEphemeralNodeFactory(false));
}

void BM_LoadFromBuiltNode(benchmark::State& state)
{
    auto config = New<TWideConfig>();
    auto node = ParseDocument();
    for (auto _ : state) {
        config->Load(node);
        benchmark::DoNotOptimize(config->Ints[49]);
    }
    state.SetItemsProcessed(state.iterations() * 200);
}

void BM_LoadFromTextThroughNode(benchmark::State& state)
{
    auto config = New<TWideConfig>();
    for (auto _ : state) {
        config->Load(ParseDocument());
        benchmark::DoNotOptimize(config->Ints[49]);
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetBytesProcessed(state.iterations() * GetDocument().size());
}

void BM_LoadFromTextThroughCursor(benchmark::State& state)
{
    auto config = New<TWideConfig>();
    const auto& document = GetDocument();
    for (auto _ : state) {
        TMemoryInput input(document.data(), document.size());
        NKson::TKsonPullParser parser(&input, NKson::EKsonType::Node);
        NKson::TKsonPullParserCursor cursor(&parser);
        config->Load(&cursor);
        benchmark::DoNotOptimize(config->Ints[49]);
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetBytesProcessed(state.iterations() * document.size());
}

BENCHMARK(BM_LoadFromBuiltNode);
BENCHMARK(BM_LoadFromTextThroughNode);
BENCHMARK(BM_LoadFromTextThroughCursor);

////////////////////////////////////////////////////////////////////////////////

} // namespace

BENCHMARK_MAIN();
