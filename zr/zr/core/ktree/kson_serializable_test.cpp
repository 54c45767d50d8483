#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <gtest/gtest.h>

namespace NZR::NKTree {
namespace {

using namespace NTesting;
using NKson::EKsonType;

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM(ETestColor,
    (Red)(DarkBlue));

class TInnerConfig
    : public TKsonSerializable
{
public:
    int Level;
    TString Name;

    TInnerConfig()
    {
        RegisterParameter("level", Level).GreaterThanOrEqual(0).Default(0);
        RegisterParameter("name", Name).Default("none");
    }
};

using TInnerConfigPtr = TIntrusivePtr<TInnerConfig>;

// One parameter of every kind, with defaults, aliases and validators.
class TSampleConfig
    : public TKsonSerializable
{
public:
    TString Required;
    int Count;
    int64_t Size;
    double Ratio;
    bool Flag;
    TDuration Timeout;
    ETestColor Color;
    std::optional<int> Limit;
    std::optional<TDuration> Period;
    THashSet<TString> Tags;
    std::optional<THashSet<TString>> Only;
    std::optional<std::vector<INodePtr>> Nodes;
    std::vector<TString> Names;
    THashMap<TString, int64_t> Limits;
    THashMap<TString, INodePtr> Fields;
    THashMap<TString, IMapNodePtr> Writers;
    TInnerConfigPtr Inner;
    std::vector<TInnerConfigPtr> Items;

    TSampleConfig()
    {
        RegisterParameter("required", Required);
        RegisterParameter("count", Count).Alias("number").Alias("amount").GreaterThanOrEqual(0).Default(1);
        RegisterParameter("size", Size).Default(10);
        RegisterParameter("ratio", Ratio).Default(0.5);
        RegisterParameter("flag", Flag).Default(false);
        RegisterParameter("timeout", Timeout).Default(TDuration::Seconds(1));
        RegisterParameter("color", Color).Default(ETestColor::Red);
        RegisterParameter("limit", Limit).Default();
        RegisterParameter("period", Period).Default();
        RegisterParameter("tags", Tags).Default();
        RegisterParameter("only", Only).Default();
        RegisterParameter("nodes", Nodes).Default();
        RegisterParameter("names", Names).Default();
        RegisterParameter("limits", Limits).Default();
        RegisterParameter("fields", Fields).Default();
        RegisterParameter("writers", Writers).Default();
        RegisterParameter("inner", Inner).Default();
        RegisterParameter("items", Items).Default();
    }
};

using TSampleConfigPtr = TIntrusivePtr<TSampleConfig>;

////////////////////////////////////////////////////////////////////////////////

// Every key of `expected` (a map) is saved with that value.
void ExpectSavedKeys(const TString& saved, TStringBuf expected, const TString& context)
{
    if (saved.StartsWith("error: ")) {
        ADD_FAILURE() << context << ": " << saved;
        return;
    }
    auto savedMap = Build(saved)->AsMap();
    for (const auto& [key, child] : Build(expected)->AsMap()->GetChildren()) {
        auto savedChild = savedMap->FindChild(key);
        EXPECT_TRUE(savedChild && AreNodesEqual(savedChild, child))
            << context << ": key " << key << " saved as " << (savedChild ? Text(savedChild) : TString("nothing"))
            << ", expected " << Text(child);
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonSerializableTest, NewObjectHoldsDefaults)
{
    auto config = New<TSampleConfig>();
    EXPECT_EQ(1, config->Count);
    EXPECT_EQ(10, config->Size);
    EXPECT_EQ(0.5, config->Ratio);
    EXPECT_EQ(TDuration::Seconds(1), config->Timeout);
    EXPECT_EQ(ETestColor::Red, config->Color);
    EXPECT_FALSE(config->Limit);
    EXPECT_FALSE(config->Inner);
    EXPECT_EQ("", config->Required);

    static_assert(!std::is_copy_constructible_v<TSampleConfig>);
    static_assert(!std::is_copy_assignable_v<TSampleConfig>);
}

// Each row runs through both loads; Cursor is given only where the loads differ.
TEST(TKsonSerializableTest, LoadTable)
{
    struct TCase
    {
        TStringBuf Input;
        // A map of keys the saved object must hold, or "error: " and the messages.
        TString Node;
        TString Cursor = {};
    };
    const std::vector<TCase> cases = {
        // Defaults, required keys, validators.
        {"{required=r}",
            "{required=r;count=1;size=10;ratio=0.5;flag=%false;timeout=1000;color=red;tags=[];names=[];"
            "limits={};fields={};writers={};items=[]}"},
        {"{}", "error: Missing required parameter /required"},
        {"{required=r;count=-1}", "error: Postprocess failed at /count => Expected >= 0, found -1"},
        {"{required=r;count=0}", "{count=0}"},
        {"{required=r;extra={x=1}}", "{required=r}"},
        // Unreadable values name the parameter.
        {"{required=r;count=abc}",
            "error: Error reading parameter /count => Cannot parse \"int\" value from \"string\"",
            "error: Error reading parameter /count => Cannot parse \"int\"; expected one of the tokens "
            "{\"int64_value\", \"uint64_value\", }, actual \"string_value\""},
        {"{required=r;count=#}",
            "error: Error reading parameter /count => Cannot parse \"int\" value from \"entity\"",
            "error: Error reading parameter /count => Cannot parse \"int\"; expected one of the tokens "
            "{\"int64_value\", \"uint64_value\", }, actual \"entity_value\""},
        {"{required=r;count=2147483648}",
            "error: Error reading parameter /count => Argument value 2147483648 is out of expected range"},
        {"{required=r;size=9223372036854775807u}", "{size=9223372036854775807}"},
        {"{required=r;ratio=2}", "{ratio=2.0}"},
        {"{required=r;flag=\"true\";timeout=1500}", "{flag=%true;timeout=1500}"},
        {"{required=r;timeout=\"2s\"}", "{timeout=2000}"},
        {"{required=r;timeout=-1}", "error: Error reading parameter /timeout => Duration cannot be negative"},
        {"{required=r;flag=2}", "error: Error reading parameter /flag => Expected 0 or 1 but found 2"},
        // Enums by their underscore-case text only.
        {"{required=r;color=dark_blue}", "{color=dark_blue}"},
        {"{required=r;color=DarkBlue}",
            "error: Error reading parameter /color => Enum value \"DarkBlue\" is not in a proper underscore case; "
            "did you mean \"dark_blue\"?"},
        {"{required=r;color=green}", "error: Error reading parameter /color => Error parsing ETestColor value \"green\""},
        {"{required=r;color=1}",
            "error: Error reading parameter /color => Node /color has invalid type: expected one of {\"string\"}, "
            "actual \"int64\"",
            "error: Error reading parameter /color => Cannot parse \"enum\"; expected \"string_value\", actual "
            "\"int64_value\""},
        // Aliases: the node form names the first name found and the alias compared with
        // it, the cursor form the parameter's key and the later name.
        {"{required=r;number=5}", "{count=5}"},
        {"{required=r;amount=5}", "{count=5}"},
        {"{required=r;count=5;number=5}", "{count=5}"},
        {"{required=r;number=-1}", "error: Postprocess failed at /count => Expected >= 0, found -1"},
        {"{required=r;number=abc}",
            "error: Error reading parameter /number => Cannot parse \"int\" value from \"string\"",
            "error: Error reading parameter /number => Cannot parse \"int\"; expected one of the tokens "
            "{\"int64_value\", \"uint64_value\", }, actual \"string_value\""},
        {"{required=r;count=5;number=6}", "error: Different values for aliased parameters \"count\" and \"number\""},
        {"{required=r;number=5;count=6}",
            "error: Different values for aliased parameters \"count\" and \"number\"",
            "error: Different values for aliased parameters \"count\" and \"count\""},
        {"{required=r;number=5;amount=6}",
            "error: Different values for aliased parameters \"number\" and \"amount\"",
            "error: Different values for aliased parameters \"count\" and \"amount\""},
        {"{required=r;number={a=[1;2]};amount={a=[1;2]}}",
            "error: Error reading parameter /number => Cannot parse \"int\" value from \"map\"",
            "error: Error reading parameter /number => Cannot parse \"int\"; expected one of the tokens "
            "{\"int64_value\", \"uint64_value\", }, actual \"begin_map\""},
        // Optional values: an entity empties them; the cursor wraps its reader once more.
        {"{required=r;limit=7;period=1500;only=[a]}", "{limit=7;period=1500;only=[a]}"},
        {"{required=r;limit=#;period=#;only=#}", "{required=r}"},
        {"{required=r;limit=x}",
            "error: Error reading parameter /limit => Cannot parse \"int\" value from \"string\"",
            "error: Error loading parameter /limit => Error reading parameter /limit => Cannot parse \"int\"; "
            "expected one of the tokens {\"int64_value\", \"uint64_value\", }, actual \"string_value\""},
        {"{required=r;limit=<a=1>#}",
            "{required=r}",
            "error: Error loading parameter /limit => Error reading parameter /limit => Cannot parse \"int\"; "
            "expected one of the tokens {\"int64_value\", \"uint64_value\", }, actual \"entity_value\""},
        // An optional list of nodes: read whole from a node, item by item from the cursor.
        {"{required=r;nodes=[1;<a=b>{x=#};[]]}", "{nodes=[1;<a=b>{x=#};[]]}"},
        {"{required=r;nodes=[]}", "{nodes=[]}"},
        {"{required=r;nodes=#}", "{required=r}"},
        {"{required=r;nodes={a=1}}",
            "error: Error reading parameter /nodes => Node /nodes has invalid type: expected \"list\", actual \"map\"",
            "error: Error loading parameter /nodes => Error loading parameter /nodes => Cannot parse \"list\"; expected "
            "\"begin_list\", actual \"begin_map\""},
        // Sets collapse repeats and take attributes in front of the list.
        {"{required=r;tags=[b;a;b];only=[]}", "{tags=[a;b];only=[]}"},
        {"{required=r;tags=<x=1>[a]}", "{tags=[a]}"},
        {"{required=r;tags=[a;1]}",
            "error: Error reading parameter /tags => Node /tags/1 has invalid type: expected \"string\", actual \"int64\"",
            "error: Error reading parameter /tags => Cannot parse \"string\"; expected \"string_value\", actual "
            "\"int64_value\""},
        // Lists: the node form lets the kind error through, the cursor form wraps it.
        {"{required=r;names=[c;a;c]}", "{names=[c;a;c]}"},
        {"{required=r;names=[a;1]}",
            "error: Error reading parameter /names/1 => Node /names/1 has invalid type: expected \"string\", actual "
            "\"int64\"",
            "error: Error loading parameter /names => Error reading parameter /names/1 => Cannot parse \"string\"; "
            "expected \"string_value\", actual \"int64_value\""},
        {"{required=r;names={}}",
            "error: Node /names has invalid type: expected \"list\", actual \"map\"",
            "error: Error loading parameter /names => Cannot parse \"list\"; expected \"begin_list\", actual "
            "\"begin_map\""},
        {"{required=r;names=<x=1>[a]}",
            "{names=[a]}",
            "error: Error loading parameter /names => Cannot parse \"list\"; expected \"begin_list\", actual "
            "\"begin_attributes\""},
        // Maps: entry paths carry the key as a KPath literal.
        {"{required=r;limits={b=2;a=1}}", "{limits={a=1;b=2}}"},
        {"{required=r;limits={\"a/b\"=x}}",
            "error: Error reading parameter /limits/a\\/b => Cannot parse \"long\" value from \"string\"",
            "error: Error loading parameter /limits => Error reading parameter /limits/a\\/b => Cannot parse "
            "\"long\"; expected one of the tokens {\"int64_value\", \"uint64_value\", }, actual \"string_value\""},
        {"{required=r;fields={a=<p=1>[1;{x=#}];b=#}}", "{fields={a=<p=1>[1;{x=#}];b=#}}"},
        {"{required=r;writers={w={type=x}}}", "{writers={w={type=x}}}"},
        {"{required=r;writers={w=[]}}",
            "error: Error reading parameter /writers/w => Node /writers/w has invalid type: expected \"map\", "
            "actual \"list\"",
            "error: Error loading parameter /writers => Error reading parameter /writers/w => Root node has invalid "
            "type: expected \"map\", actual \"list\""},
        // Nested objects report with their own paths and are checked with their owner.
        {"{required=r;inner={level=2}}", "{inner={level=2;name=none}}"},
        {"{required=r;inner={level=x}}",
            "error: Error reading parameter /inner/level => Cannot parse \"int\" value from \"string\"",
            "error: Error reading parameter /inner/level => Cannot parse \"int\"; expected one of the tokens "
            "{\"int64_value\", \"uint64_value\", }, actual \"string_value\""},
        {"{required=r;inner={level=-1}}", "error: Postprocess failed at /inner/level => Expected >= 0, found -1"},
        {"{required=r;inner=[]}",
            "error: Node /inner has invalid type: expected \"map\", actual \"list\"",
            "error: Cannot parse \"map\"; expected \"begin_map\", actual \"begin_list\""},
        {"{required=r;items=[{level=1};{name=x}]}", "{items=[{level=1;name=none};{level=0;name=x}]}"},
        {"{required=r;items=[{};{level=-2}]}", "error: Postprocess failed at /items/1/level => Expected >= 0, found -2"},
        {"{required=r;items=[{};{level=x}]}",
            "error: Error reading parameter /items/1/level => Cannot parse \"int\" value from \"string\"",
            "error: Error loading parameter /items => Error reading parameter /items/1/level => Cannot parse \"int\"; "
            "expected one of the tokens {\"int64_value\", \"uint64_value\", }, actual \"string_value\""},
        // The object itself: attributes of the map are ignored by the node form only.
        {"<a=1>{required=r}",
            "{required=r}",
            "error: Cannot parse \"map\"; expected \"begin_map\", actual \"begin_attributes\""},
        {"[]",
            "error: Root node has invalid type: expected \"map\", actual \"list\"",
            "error: Cannot parse \"map\"; expected \"begin_map\", actual \"begin_list\""},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            const auto& expected = loader == ELoader::Cursor && !testCase.Cursor.empty() ? testCase.Cursor : testCase.Node;
            auto context = TString(loader == ELoader::Node ? "node " : "cursor ") + testCase.Input;
            auto config = New<TSampleConfig>();
            auto result = TryLoad(loader, *config, testCase.Input);
            if (expected.StartsWith("error: ")) {
                EXPECT_EQ(expected, result) << context;
            } else {
                ExpectSavedKeys(result, expected, context);
            }
        }
    }
}

TEST(TKsonSerializableTest, AliasConflictCarriesBothValues)
{
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TSampleConfig>();
        try {
            LoadWith(loader, *config, "{required=r;count=5;number=6}");
            ADD_FAILURE() << "no conflict";
        } catch (const TErrorException& ex) {
            const auto& error = ex.Error();
            EXPECT_EQ(1, static_cast<int>(error.GetCode()));
            EXPECT_EQ(5, error.Attributes().Get<int>("main_value", 0));
            EXPECT_EQ(6, error.Attributes().Get<int>("aliased_value", 0));
        }
    }
}

// On well-formed input both loads leave the same object behind.
TEST(TKsonSerializableTest, LoadsAgree)
{
    const std::vector<TStringBuf> inputs = {
        "{required=r}",
        "{required=\"\";count=3;size=-4;ratio=1.25;flag=%true;timeout=7;color=dark_blue;limit=0;period=\"1h\"}",
        "{required=r;tags=[x;y;x];only=[z];names=[b;a];limits={a=1;\"\"=2};fields={n=<a=b>{c=[#]}}}",
        "{required=r;writers={a={b=1};c={}};inner={name=n};items=[{};{level=4;unknown=1}];unknown={a=1}}",
        "{required=r;amount=9;inner={}}",
        "{required=r;nodes=[a;<b=c>{d=[1;#]}]}",
    };
    for (const auto& input : inputs) {
        auto byNode = New<TSampleConfig>();
        auto byCursor = New<TSampleConfig>();
        LoadWith(ELoader::Node, *byNode, input);
        LoadWith(ELoader::Cursor, *byCursor, input);
        EXPECT_EQ(SavedText(*byNode), SavedText(*byCursor)) << input;
    }
}

TEST(TKsonSerializableTest, CursorLoadsRepeatedKeys)
{
    auto config = New<TSampleConfig>();
    LoadWith(ELoader::Cursor, *config, "{required=a;size=1;required=b;size=2}");
    EXPECT_EQ("b", config->Required);
    EXPECT_EQ(2, config->Size);

    // An aliased parameter is loaded once; later occurrences must be equal.
    LoadWith(ELoader::Cursor, *config, "{required=r;count=4;number=4;count=4}");
    EXPECT_EQ(4, config->Count);
    try {
        LoadWith(ELoader::Cursor, *config, "{required=r;count=4;count=5}");
        ADD_FAILURE() << "no conflict";
    } catch (const TErrorException& ex) {
        EXPECT_EQ("Different values for aliased parameters \"count\" and \"count\"", ex.Error().GetMessage());
    }

    // Map keys repeated: the first value stays.
    LoadWith(ELoader::Cursor, *config, "{required=r;limits={a=1;a=2}}");
    EXPECT_EQ(1, config->Limits.at("a"));
}

TEST(TKsonSerializableTest, MissingKeysKeepValuesWithoutSetDefaults)
{
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TSampleConfig>();
        LoadWith(loader, *config, "{required=r;count=5;names=[a];inner={level=3}}");
        auto inner = config->Inner;

        LoadWith(loader, *config, "{required=s;inner={name=x}}", /*postprocess*/ true, /*setDefaults*/ false);
        EXPECT_EQ("s", config->Required);
        EXPECT_EQ(5, config->Count);
        EXPECT_EQ(std::vector<TString>{"a"}, config->Names);
        // The nested object is loaded in place.
        EXPECT_EQ(inner, config->Inner);
        EXPECT_EQ(3, inner->Level);
        EXPECT_EQ("x", inner->Name);

        LoadWith(loader, *config, "{required=t}");
        EXPECT_EQ(1, config->Count);
        EXPECT_TRUE(config->Names.empty());
        EXPECT_FALSE(config->Inner);
    }
}

TEST(TKsonSerializableTest, PathsBelowTheRoot)
{
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TSampleConfig>();
        try {
            LoadWith(loader, *config, "{}", /*postprocess*/ true, /*setDefaults*/ true, "/a");
            ADD_FAILURE();
        } catch (const TErrorException& ex) {
            EXPECT_EQ("Missing required parameter /a/required", ex.Error().GetMessage());
        }
        try {
            LoadWith(loader, *config, "{required=r;items=[{level=-1}]}", true, true, "/a");
            ADD_FAILURE();
        } catch (const TErrorException& ex) {
            EXPECT_EQ("Postprocess failed at /a/items/0/level => Expected >= 0, found -1", Describe(ex.Error()));
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

class TPostprocessedConfig
    : public TKsonSerializable
{
public:
    int Low = 0;
    int High = 0;
    std::vector<TString> Writers;
    std::vector<TString> Calls;

    TPostprocessedConfig()
    {
        RegisterParameter("low", Low).Default(0);
        RegisterParameter("high", High).Default(10);
        RegisterParameter("writers", Writers)
            .CheckThat([](const std::vector<TString>& value) {
                if (value.size() > 2) {
                    THROW_ERROR_EXCEPTION("Too many writers");
                }
            })
            .NonEmpty()
            .CheckThat([this](const std::vector<TString>&) {
                Calls.push_back("third validator");
            });
        RegisterPreprocessor([this] {
            Calls.push_back("preprocessor");
        });
        RegisterPostprocessor([this] {
            Calls.push_back("first postprocessor");
            if (Low > High) {
                throw std::runtime_error("low above high");
            }
        });
        RegisterPostprocessor([this] {
            Calls.push_back("second postprocessor");
        });
    }
};

TEST(TKsonSerializablePostprocessTest, ValidatorsThenPostprocessors)
{
    struct TCase
    {
        TStringBuf Input;
        TString Path;
        TString Expected;
        std::vector<TString> Calls;
    };
    const std::vector<TCase> cases = {
        {"{writers=[a]}", "", "ok", {"preprocessor", "third validator", "first postprocessor", "second postprocessor"}},
        {"{writers=[]}", "", "Postprocess failed at /writers => Value must not be empty", {"preprocessor"}},
        {"{writers=[a;b;c]}", "/x", "Postprocess failed at /x/writers => Too many writers", {"preprocessor"}},
        {"{writers=[a];low=11}", "", "Postprocess failed at root => low above high",
            {"preprocessor", "third validator", "first postprocessor"}},
        {"{writers=[a];low=11}", "/x/y", "Postprocess failed at /x/y => low above high",
            {"preprocessor", "third validator", "first postprocessor"}},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            auto config = New<TPostprocessedConfig>();
            TString result = "ok";
            try {
                LoadWith(loader, *config, testCase.Input, /*postprocess*/ true, /*setDefaults*/ true, testCase.Path);
            } catch (const TErrorException& ex) {
                EXPECT_EQ(1, static_cast<int>(ex.Error().GetCode()));
                result = Describe(ex.Error());
            }
            EXPECT_EQ(testCase.Expected, result) << testCase.Input;
            EXPECT_EQ(testCase.Calls, config->Calls) << testCase.Input;
        }
    }
}

TEST(TKsonSerializablePostprocessTest, LoadWithoutPostprocessChecksNothing)
{
    auto config = New<TPostprocessedConfig>();
    LoadWith(ELoader::Node, *config, "{writers=[];low=20}", /*postprocess*/ false);
    EXPECT_EQ(20, config->Low);
    EXPECT_EQ(std::vector<TString>{"preprocessor"}, config->Calls);

    // Programmatic use: fill the members, then validate.
    config->Writers = {"w"};
    config->Low = 0;
    config->Postprocess();
    config->Low = 100;
    EXPECT_THROW(config->Postprocess(), TErrorException);
}

TEST(TKsonSerializablePostprocessTest, SetDefaultsResetsNestedObjects)
{
    auto config = New<TSampleConfig>();
    LoadWith(ELoader::Node, *config, "{required=r;count=7;items=[{level=2}];inner={level=5}}");
    auto item = config->Items[0];
    config->SetDefaults();
    EXPECT_EQ(1, config->Count);
    EXPECT_TRUE(config->Items.empty());
    EXPECT_FALSE(config->Inner);
    // A parameter without a default keeps its value.
    EXPECT_EQ("r", config->Required);
    EXPECT_EQ(2, item->Level);
}

////////////////////////////////////////////////////////////////////////////////

class TOptionalDefaultsConfig
    : public TKsonSerializable
{
public:
    std::optional<int> Unset;
    std::optional<int> WithDefault;
    TInnerConfigPtr NullInner;
    int Plain;
    std::vector<TString> Empty;

    TOptionalDefaultsConfig()
    {
        RegisterParameter("unset", Unset).Default();
        RegisterParameter("with_default", WithDefault).Default(5);
        RegisterParameter("null_inner", NullInner).Default();
        RegisterParameter("plain", Plain).Default(3);
        RegisterParameter("empty", Empty).Default();
    }
};

TEST(TKsonSerializableSaveTest, OmitsOnlyEmptyValuesWithEmptyDefaults)
{
    auto config = New<TOptionalDefaultsConfig>();
    EXPECT_EQ(Text(Build("{empty=[];plain=3;with_default=5}")), SavedText(*config));

    // An emptied optional whose default holds a value is written as an entity.
    config->WithDefault.reset();
    config->Unset = 0;
    config->NullInner = New<TInnerConfig>();
    EXPECT_EQ(
        Text(Build("{empty=[];null_inner={level=0;name=none};plain=3;unset=0;with_default=#}")),
        SavedText(*config));
}

class TKeepingConfig
    : public TKsonSerializable
{
public:
    int A;
    TInnerConfigPtr Inner;
    std::vector<TInnerConfigPtr> Items;

    explicit TKeepingConfig(std::optional<EUnrecognizedStrategy> strategyBeforeRegistration = std::nullopt)
    {
        if (strategyBeforeRegistration) {
            SetUnrecognizedStrategy(*strategyBeforeRegistration);
        }
        RegisterParameter("a", A).Default(0);
        RegisterParameter("inner", Inner).Default();
        RegisterParameter("items", Items).Default();
    }
};

TEST(TKsonSerializableUnrecognizedTest, KeepAndDrop)
{
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TKeepingConfig>();
        LoadWith(loader, *config, "{a=1;z=0}");
        EXPECT_EQ(0, config->GetRecursiveUnrecognized()->GetChildCount());

        config->SetUnrecognizedStrategy(EUnrecognizedStrategy::Keep);
        LoadWith(loader, *config, "{a=1;b=2}");
        LoadWith(loader, *config, "{b=3;c=<p=1>[4]}");
        EXPECT_EQ(Text(Build("{b=3;c=<p=1>[4]}")), Text(config->GetRecursiveUnrecognized()));

        // Dropping again leaves the store as it was, and Save still writes it, after the
        // parameters.
        config->SetUnrecognizedStrategy(EUnrecognizedStrategy::Drop);
        LoadWith(loader, *config, "{d=5}");
        TStringStream output;
        NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
        Serialize(*config, &writer);
        EXPECT_EQ("{\"a\"=0;\"items\"=[];\"b\"=3;\"c\"=<\"p\"=1;>[4;];}", output.Str());
    }
}

TEST(TKsonSerializableUnrecognizedTest, KeepRecursive)
{
    auto check = [](ELoader loader, TKsonSerializableLite& config) {
        LoadWith(loader, config, "{x=1;inner={level=1;y=2};items=[{z=3}]}");
        // Keys kept inside list elements are not collected.
        EXPECT_EQ(Text(Build("{x=1;inner={y=2}}")), Text(config.GetRecursiveUnrecognized()));
    };
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto before = New<TKeepingConfig>(EUnrecognizedStrategy::KeepRecursive);
        check(loader, *before);
        EXPECT_EQ(Text(Build("{z=3}")), Text(before->Items[0]->GetRecursiveUnrecognized()));

        auto after = New<TKeepingConfig>();
        after->SetUnrecognizedStrategy(EUnrecognizedStrategy::KeepRecursive);
        check(loader, *after);

        // Under Keep only the top level keeps keys.
        auto top = New<TKeepingConfig>(EUnrecognizedStrategy::Keep);
        LoadWith(loader, *top, "{x=1;inner={y=2}}");
        EXPECT_EQ(Text(Build("{x=1}")), Text(top->GetRecursiveUnrecognized()));
    }
}

////////////////////////////////////////////////////////////////////////////////

// Holds its parameters so that a test can load them with a chosen strategy.
class TStrategyConfig
    : public TKsonSerializable
{
public:
    THashMap<TString, int64_t> Limits;
    INodePtr Node;
    TInnerConfigPtr Inner;

    TParameter<THashMap<TString, int64_t>>* LimitsParameter;
    TParameter<INodePtr>* NodeParameter;
    TParameter<TInnerConfigPtr>* InnerParameter;

    TStrategyConfig()
    {
        LimitsParameter = &RegisterParameter("limits", Limits).Default();
        NodeParameter = &RegisterParameter("node", Node).Default();
        InnerParameter = &RegisterParameter("inner", Inner).Default();
    }
};

// Loads the parameter from the text by the node or the cursor form.
template <class T>
void LoadParameter(ELoader loader, TKsonSerializableLite::TParameter<T>* parameter, TStringBuf text, std::optional<EMergeStrategy> strategy)
{
    if (loader == ELoader::Node) {
        parameter->Load(Build(text), "/p", strategy);
        return;
    }
    TMemoryInput input(text.data(), text.size());
    NKson::TKsonPullParser parser(&input, EKsonType::Node);
    NKson::TKsonPullParserCursor cursor(&parser);
    parameter->Load(&cursor, "/p", strategy);
}

TEST(TKsonSerializableMergeTest, MapsAreReplacedOrMergedKeyByKey)
{
    struct TCase
    {
        std::optional<EMergeStrategy> Strategy;
        TStringBuf Expected;
    };
    const std::vector<TCase> cases = {
        {std::nullopt, "{b=20;c=30}"},
        {EMergeStrategy::Replace, "{b=20;c=30}"},
        {EMergeStrategy::Merge, "{a=1;b=20;c=30}"},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            auto config = New<TStrategyConfig>();
            config->Limits = {{"a", 1}, {"b", 2}};
            LoadParameter(loader, config->LimitsParameter, "{b=20;c=30}", testCase.Strategy);
            TStringStream output;
            NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
            Serialize(config->Limits, &writer);
            EXPECT_EQ(Text(Build(testCase.Expected)), output.Str()) << FormatEnum(testCase.Strategy.value_or(EMergeStrategy::Default));
        }
    }

    // A key repeated in the stream: the first value when replacing, the last when merging.
    auto config = New<TStrategyConfig>();
    LoadParameter(ELoader::Cursor, config->LimitsParameter, "{a=1;a=2}", std::nullopt);
    EXPECT_EQ(1, config->Limits.at("a"));
    LoadParameter(ELoader::Cursor, config->LimitsParameter, "{a=1;a=2}", EMergeStrategy::Merge);
    EXPECT_EQ(2, config->Limits.at("a"));
}

TEST(TKsonSerializableMergeTest, NodesArePatchedUnderMerge)
{
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TStrategyConfig>();
        LoadParameter(loader, config->NodeParameter, "{a=1;b={c=2;d=3}}", EMergeStrategy::Merge);
        auto first = config->Node;
        EXPECT_EQ(Text(Build("{a=1;b={c=2;d=3}}")), Text(first));

        LoadParameter(loader, config->NodeParameter, "{b={d=4;e=5};f=6}", EMergeStrategy::Merge);
        EXPECT_EQ(Text(Build("{a=1;b={c=2;d=4;e=5};f=6}")), Text(config->Node));
        EXPECT_EQ(Text(Build("{a=1;b={c=2;d=3}}")), Text(first));

        LoadParameter(loader, config->NodeParameter, "{g=7}", std::nullopt);
        EXPECT_EQ(Text(Build("{g=7}")), Text(config->Node));
    }

    // Without a strategy the node given is taken as it is.
    auto config = New<TStrategyConfig>();
    auto node = Build("{x=1}");
    config->NodeParameter->Load(node, "/p", std::nullopt);
    EXPECT_EQ(node, config->Node);
}

TEST(TKsonSerializableMergeTest, NestedObjectsAreReusedUnlessReplaced)
{
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TStrategyConfig>();
        LoadParameter(loader, config->InnerParameter, "{level=1;name=a}", std::nullopt);
        auto inner = config->Inner;

        for (auto strategy : {std::optional<EMergeStrategy>(), std::optional(EMergeStrategy::Merge)}) {
            LoadParameter(loader, config->InnerParameter, "{level=2}", strategy);
            EXPECT_EQ(inner, config->Inner);
            EXPECT_EQ(2, inner->Level);
            EXPECT_EQ("a", inner->Name);
        }

        LoadParameter(loader, config->InnerParameter, "{level=3}", EMergeStrategy::Replace);
        EXPECT_NE(inner, config->Inner);
        EXPECT_EQ(3, config->Inner->Level);
        EXPECT_EQ("none", config->Inner->Name);
    }
}

TEST(TKsonSerializableSafeLoadTest, LoadLeavesAPartlyReplacedList)
{
    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TSampleConfig>();
        LoadWith(loader, *config, "{required=r;names=[a;b;c]}");

        try {
            LoadWith(loader, *config, "{required=r;names=[x;1]}", /*postprocess*/ true, /*setDefaults*/ false);
            ADD_FAILURE();
        } catch (const TErrorException&) {
        }
        EXPECT_EQ("x", config->Names.at(0));
    }
}

TEST(TKsonSerializableSafeLoadTest, ParameterForms)
{
    class TConfig
        : public TKsonSerializable
    {
    public:
        std::vector<TString> Names;
        TInnerConfigPtr Inner;
        TParameter<std::vector<TString>>* NamesParameter;
        TParameter<TInnerConfigPtr>* InnerParameter;

        TConfig()
        {
            NamesParameter = &RegisterParameter("names", Names);
            InnerParameter = &RegisterParameter("inner", Inner).Default();
        }
    };

    for (auto loader : {ELoader::Node, ELoader::Cursor}) {
        auto config = New<TConfig>();
        config->Names = {"a", "b", "c"};
        auto safeLoad = [&](TStringBuf text, std::function<void()> validate) {
            if (loader == ELoader::Node) {
                config->NamesParameter->SafeLoad(Build(text), "/names", validate, std::nullopt);
                return;
            }
            TMemoryInput input(text.data(), text.size());
            NKson::TKsonPullParser parser(&input, EKsonType::Node);
            NKson::TKsonPullParserCursor cursor(&parser);
            config->NamesParameter->SafeLoad(&cursor, "/names", validate, std::nullopt);
        };

        EXPECT_THROW(safeLoad("[x;1]", [] {}), TErrorException);
        EXPECT_EQ((std::vector<TString>{"a", "b", "c"}), config->Names);
        EXPECT_THROW(safeLoad("[x]", [] { throw std::runtime_error("refused"); }), std::runtime_error);
        EXPECT_EQ((std::vector<TString>{"a", "b", "c"}), config->Names);
        safeLoad("[x]", [] {});
        EXPECT_EQ(std::vector<TString>{"x"}, config->Names);

        // An absent value changes nothing, even for a required parameter.
        config->NamesParameter->SafeLoad(
            INodePtr(), "/names", [] { FAIL(); }, std::nullopt);
        config->NamesParameter->SafeLoad(
            static_cast<NKson::TKsonPullParserCursor*>(nullptr), "/names", [] { FAIL(); }, std::nullopt);
        EXPECT_EQ(std::vector<TString>{"x"}, config->Names);

        // The pointer comes back, but a reused nested object keeps what was loaded into it.
        auto inner = New<TInnerConfig>();
        config->Inner = inner;
        EXPECT_THROW(
            config->InnerParameter->SafeLoad(
                Build("{name=changed;level=x}"), "/inner", [] {}, std::nullopt),
            TErrorException);
        EXPECT_EQ(inner, config->Inner);
        EXPECT_EQ(0, inner->Level);
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonSerializableFreeFunctionsTest, DeserializeAndConvert)
{
    // An entity makes an object with its constructor defaults, neither loaded nor checked.
    TSampleConfigPtr config;
    Deserialize(config, Build("#"));
    ASSERT_TRUE(config);
    EXPECT_EQ(1, config->Count);
    EXPECT_EQ("", config->Required);

    auto existing = config;
    existing->Count = 42;
    Deserialize(config, Build("#"));
    EXPECT_EQ(existing, config);
    EXPECT_EQ(42, config->Count);

    Deserialize(config, Build("{required=x}"));
    EXPECT_EQ(existing, config);
    EXPECT_EQ(1, config->Count);
    EXPECT_EQ("x", config->Required);

    auto converted = ConvertTo<TSampleConfigPtr>(Build("{required=y;count=2}"));
    EXPECT_EQ(2, converted->Count);
    EXPECT_THROW(ConvertTo<TSampleConfigPtr>(Build("{count=2}")), TErrorException);

    TStringStream output;
    NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
    Serialize(static_cast<const TSampleConfig*>(nullptr), &writer);
    EXPECT_EQ("#", output.Str());
    EXPECT_EQ(ENodeType::Entity, ConvertToNode(TInnerConfigPtr(), GetEphemeralNodeFactory(false))->GetType());
}

TEST(TKsonSerializableFreeFunctionsTest, RegisteredKeys)
{
    auto config = New<TSampleConfig>();
    auto keys = config->GetRegisteredKeys();
    EXPECT_EQ(20u, keys.size());
    for (const auto* key : {"required", "count", "number", "amount", "items"}) {
        EXPECT_TRUE(keys.contains(key)) << key;
    }
}

class TTwiceRegisteredConfig
    : public TKsonSerializable
{
public:
    int A = 0;
    int B = 0;

    TTwiceRegisteredConfig()
    {
        RegisterParameter("a", A).Default(0);
        RegisterParameter("a", B).Default(0);
    }
};

TEST(TKsonSerializableDeathTest, KeyRegisteredTwice)
{
    EXPECT_DEATH(New<TTwiceRegisteredConfig>(), "Parameters\\.emplace\\(std::move\\(parameterName\\), parameter\\)\\.second");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
