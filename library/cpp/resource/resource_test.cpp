#include <util/system/testing/source_lines.h>
#include <library/cpp/resource/group.h>
#include <library/cpp/resource/key_hash.h>
#include <library/cpp/resource/resource.h>

#include <library/cpp/blockcodecs/core/codecs.h>
#include <util/generic/kexception.h>
#include <util/string/cast.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <iostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {
// A stored blob whose frame is one raw (uncompressed) zstd block, built at compile
// time: 8-byte length, magic, single-segment header with a 1-byte content size,
// last-block header, the bytes.
template <size_t N>
struct TRawBlob
{
    static constexpr size_t Len = N - 1;
    static_assert(Len < 256);
    std::array<char, 8 + 4 + 2 + 3 + Len> Bytes{};

    constexpr TRawBlob(const char (&s)[N])
    {
        size_t p = 0;
        Bytes[p++] = char(Len);
        for (int i = 0; i < 7; ++i) {
            Bytes[p++] = 0;
        }
        for (char c : {'\x28', '\xB5', '\x2F', '\xFD', '\x20', char(Len)}) {
            Bytes[p++] = c;
        }
        const unsigned header = unsigned(Len) << 3 | 1; // raw block, last
        Bytes[p++] = char(header & 0xFF);
        Bytes[p++] = char((header >> 8) & 0xFF);
        Bytes[p++] = char((header >> 16) & 0xFF);
        for (size_t i = 0; i < Len; ++i) {
            Bytes[p++] = s[i];
        }
    }

    TStringBuf View() const
    {
        return TStringBuf(Bytes.data(), Bytes.size());
    }
};

constexpr TRawBlob ALPHA("alpha");
constexpr TRawBlob ALPHA_AGAIN("alpha"); // same bytes, other address
constexpr TRawBlob UPPER("upper");

// The empty value: a zero length and the frame of empty content.
constexpr char EMPTY_BLOB[] = "\0\0\0\0\0\0\0\0\x28\xB5\x2F\xFD\x20\x00\x01\x00\x00";

// "The quick brown fox..." as written by Debian's `zstd -5` (with checksum).
constexpr unsigned char FOX_FRAME[] = {
    0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x28, 0xb5, 0x2f, 0xfd, 0x24, 0x73, 0x15, 0x02, 0x00, 0x84, 0x03, 0x54, 0x68, 0x65, 0x20, 0x71, 0x75, 0x69,
    0x63, 0x6b, 0x20, 0x62, 0x72, 0x6f, 0x77, 0x6e, 0x20, 0x66, 0x6f, 0x78, 0x20, 0x6a, 0x75, 0x6d, 0x70, 0x73,
    0x20, 0x6f, 0x76, 0x65, 0x72, 0x20, 0x74, 0x68, 0x65, 0x20, 0x6c, 0x61, 0x7a, 0x79, 0x20, 0x64, 0x6f, 0x67,
    0x2e, 0x20, 0x20, 0x61, 0x67, 0x61, 0x69, 0x6e, 0x20, 0x61, 0x6e, 0x64, 0x2e, 0x02, 0x00, 0x2d, 0x08, 0x2a,
    0xd0, 0x54, 0x65, 0x8c, 0x40, 0x64, 0x15};
constexpr TStringBuf FOX_TEXT = "The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog again and again and again.";

TString BigText()
{
    TString s;
    for (int i = 0; s.size() < 100000; ++i) {
        s += "resource line ";
        s += char('a' + i % 26);
        s += '\n';
    }
    return s;
}

// Blobs made by the store's own codec while static initialisers run: the zstd
// codecs must already be registered.
const TString BETA_BLOB = NBlockCodecs::Codec("zstd08_5")->Encode(TStringBuf("beta"));
const TString BIG_BLOB = NBlockCodecs::Codec("zstd08_5")->Encode(BigText());

// Registered before main, in this order.
const NResource::TRegHelper REG_1("test/a", ALPHA.View());
const NResource::TRegHelper REG_2("test/b", BETA_BLOB);
const NResource::TRegHelper REG_3("test/empty", TStringBuf(EMPTY_BLOB, sizeof(EMPTY_BLOB) - 1));
const NResource::TRegHelper REG_4("Test/a", UPPER.View());
const NResource::TRegHelper REG_5("test/a", ALPHA_AGAIN.View()); // identical: ignored
const NResource::TRegHelper REG_6("other/fox", TStringBuf(reinterpret_cast<const char*>(FOX_FRAME), sizeof(FOX_FRAME)));
const NResource::TRegHelper REG_7("test/big", BIG_BLOB);

const std::map<TString, TString>& Expected()
{
    static const std::map<TString, TString> expected = {
        {"test/a", "alpha"},
        {"test/b", "beta"},
        {"test/empty", ""},
        {"Test/a", "upper"},
        {"other/fox", TString(FOX_TEXT)},
        {"test/big", BigText()},
    };
    return expected;
}

class TCollect : public NResource::IMatch
{
public:
    void OnFound(const NResource::TResource& res) override
    {
        const bool inserted = Found.emplace(TString(res.Key), res.Value).second;
        EXPECT_TRUE(inserted) << "visited twice: " << res.Key;
    }

    std::map<TString, TString> Found;
};

// Registers a key after main, for the failure cases (they run in child processes).
void Register(TStringBuf key, TStringBuf blob)
{
    static std::deque<TString>* keep = new std::deque<TString>();
    const TStringBuf k = keep->emplace_back(key);
    const NResource::TRegHelper reg(k, keep->emplace_back(blob));
}

TString Blob(TStringBuf value)
{
    return NBlockCodecs::Codec("zstd08_5")->Encode(value);
}

void PutLittleEndian(TString* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<char>(value >> (8 * i)));
    }
}

// The blob of one raw block, as the packer stores values without compression.
struct TRawBlock
{
    TString Bytes;
    bool Last = false;
    unsigned Type = 0; // 0: raw
};

// The packer's uncompressed form (tools/py_embed/packer.cpp): the length, the magic, a
// single-segment header with an eight-byte content size, the blocks.
TString RawFrameBlob(uint64_t length, uint64_t contentSize, const std::vector<TRawBlock>& blocks)
{
    TString blob;
    PutLittleEndian(&blob, length, 8);
    PutLittleEndian(&blob, 0xFD2FB528u, 4);
    blob.push_back('\xE0');
    PutLittleEndian(&blob, contentSize, 8);
    for (const auto& block : blocks) {
        PutLittleEndian(&blob, block.Bytes.size() << 3 | block.Type << 1 | (block.Last ? 1 : 0), 3);
        blob += block.Bytes;
    }
    return blob;
}

// The decoded value, or the error's message.
TString Outcome(const std::function<TString()>& decode)
{
    try {
        return "value " + decode();
    } catch (const std::exception& e) {
        return TString("error ") + typeid(e).name() + " " + e.what();
    }
}
}

TEST(TResource, RawFramesDecodeAsTheCodecDoes)
{
    // The store copies the packer's uncompressed values itself: the same value, or for
    // anything else the same error, as the codec.
    TString big;
    for (size_t i = 0; i < 300000; ++i) {
        big.push_back(static_cast<char>('a' + i % 23));
    }
    const size_t block = 128 * 1024;
    std::vector<std::pair<TString, TString>> blobs = {
        {"one byte", RawFrameBlob(1, 1, {{"x", true}})},
        {"path", RawFrameBlob(40, 40, {{"contrib/tools/python3/src/Lib/codecs.py", true}})},
        {"blocks of the packer", RawFrameBlob(big.size(), big.size(), {{big.substr(0, block), false}, {big.substr(block, block), false}, {big.substr(2 * block), true}})},
        {"short length field", RawFrameBlob(3, 4, {{"abcd", true}})},
        {"long length field", RawFrameBlob(5, 5, {{"abcd", true}})},
        {"content size apart from the length", RawFrameBlob(4, 5, {{"abcd", true}})},
        {"no last block", RawFrameBlob(4, 4, {{"abcd", false}})},
        {"block after the last one", RawFrameBlob(4, 4, {{"ab", true}, {"cd", true}})},
        {"bytes after the frame", RawFrameBlob(4, 4, {{"abcd", true}}) + "zz"},
        {"run-length block", RawFrameBlob(4, 4, {{"a", true, 1}})},
        {"block past the end", RawFrameBlob(4, 4, {{"abcd", true}}).substr(0, 30)},
        {"header alone", RawFrameBlob(0, 0, {})},
        {"compressed", Blob("a compressed value, a compressed value")},
    };
    for (const auto& [name, blob] : blobs) {
        const TString ours = Outcome([&] { return NResource::Decompress(blob); });
        EXPECT_TRUE(ours == Outcome([&] { return NBlockCodecs::Codec("zstd08_5")->Decode(blob); })) << name << ": " << ours.substr(0, 200);
    }
    EXPECT_EQ(NResource::Decompress(blobs[0].second), "x");
    EXPECT_TRUE(NResource::Decompress(blobs[2].second) == big);
}

TEST(TResource, KeysInRegistrationOrder)
{
    ASSERT_EQ(NResource::Count(), 6u);
    const std::vector<TStringBuf> expected = {"test/a", "test/b", "test/empty", "Test/a", "other/fox", "test/big"};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(NResource::KeyByIndex(i), expected[i]) << i;
    }
    try {
        NResource::KeyByIndex(6);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "deque");
    }
    EXPECT_THROW(NResource::KeyByIndex(size_t(-1)), std::out_of_range);

    // Registering an existing key with identical bytes changes nothing.
    const NResource::TRegHelper again("test/b", TStringBuf(BETA_BLOB));
    EXPECT_EQ(NResource::Count(), 6u);
    EXPECT_EQ(NResource::KeyByIndex(1), "test/b");
}

TEST(TResource, FindExact)
{
    for (const auto& [key, value] : Expected()) {
        TString out = "previous";
        ASSERT_TRUE(NResource::FindExact(key, &out)) << key;
        EXPECT_EQ(out, value) << key;
        EXPECT_EQ(NResource::Find(key), value) << key;
    }

    // Absent differs from empty: false and the string untouched.
    TString out = "untouched";
    EXPECT_FALSE(NResource::FindExact("test/absent", &out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(NResource::FindExact("test/", &out));
    EXPECT_FALSE(NResource::FindExact("TEST/A", &out));
    EXPECT_TRUE(NResource::FindExact("test/empty", &out));
    EXPECT_EQ(out, "");

    try {
        NResource::Find("test/absent");
        ADD_FAILURE();
    } catch (const kexception& e) {
        EXPECT_EQ(::NTesting::MaskSourceLines(e.what()), "library/cpp/resource/resource.cpp:N: can not find resource with path test/absent");
    }

    EXPECT_EQ(NResource::Decompress(TStringBuf(EMPTY_BLOB, sizeof(EMPTY_BLOB) - 1)), "");
    EXPECT_EQ(NResource::Decompress(ALPHA.View()), "alpha");
}

TEST(TResource, FindBlobGivesTheStoredBytesThemselves)
{
    TStringBuf blob;
    ASSERT_TRUE(NResource::FindBlob("test/b", &blob));
    EXPECT_EQ(blob.data(), BETA_BLOB.data()); // a view of what was registered, not a copy
    EXPECT_EQ(blob.size(), BETA_BLOB.size());
    ASSERT_TRUE(NResource::FindBlob("test/a", &blob));
    EXPECT_EQ(blob.data(), ALPHA.View().data()); // the first registration of the key
    EXPECT_EQ(NResource::Decompress(blob), "alpha");

    TStringBuf untouched("untouched");
    blob = untouched;
    EXPECT_FALSE(NResource::FindBlob("test/absent", &blob));
    EXPECT_EQ(blob.data(), untouched.data());
}

TEST(TResource, FindMatch)
{
    struct TRow
    {
        TStringBuf Prefix;
        std::vector<TString> Keys;
    };
    const TRow rows[] = {
        {"", {"Test/a", "other/fox", "test/a", "test/b", "test/big", "test/empty"}},
        {"test/", {"test/a", "test/b", "test/big", "test/empty"}},
        {"test/b", {"test/b", "test/big"}},
        {"T", {"Test/a"}},
        {"other/fox", {"other/fox"}},
        {"other/fox/", {}},
        {"zzz", {}},
    };
    for (const TRow& row : rows) {
        TCollect cb;
        NResource::CommonStore()->FindMatch(row.Prefix, cb);
        std::vector<TString> keys;
        for (const auto& [key, value] : cb.Found) {
            keys.push_back(key);
            EXPECT_EQ(value, Expected().at(key)) << key;
        }
        EXPECT_EQ(keys, row.Keys) << "prefix " << row.Prefix;
    }
}

TEST(TResourceDeathTest, RedefinitionIsFatal)
{
    // Short values are shown in full, quoted and escaped.
    EXPECT_DEATH(
        {
            Register("dup/small", Blob(TString(400, 'a')));
            Register("dup/small", Blob(TString(598, 'b') + "\n"));
        },
        "VERIFY failed \\([^)]*\\): Redefinition of key \"dup/small\":\n  old value: \"a{400}\",\n  new value: \"b{598}\\\\n\"\\.\n"
        "  library/cpp/resource/registry.cpp:[0-9]+\n  Store\\(\\): requirement false failed");

    // From 1000 bytes together: the sizes only.
    EXPECT_DEATH(
        {
            Register("dup/big", Blob(TString(400, 'a')));
            Register("dup/big", Blob(TString(600, 'b')));
        },
        "Redefinition of key \"dup/big\", old size: 400, new size: 600\\.\n  library/cpp/resource/registry.cpp:[0-9]+\n");

    // Different bytes count even when they decode to the same value.
    const TStringBuf foxOriginal(reinterpret_cast<const char*>(FOX_FRAME), sizeof(FOX_FRAME));
    const TString foxOurs = Blob(FOX_TEXT);
    ASSERT_NE(foxOriginal, foxOurs);
    EXPECT_DEATH(
        {
            Register("dup/same", foxOriginal);
            Register("dup/same", foxOurs);
        },
        "Redefinition of key \"dup/same\":\n  old value: \"The quick brown fox");

    // Lengths whose sum wraps around are not decompressed.
    EXPECT_DEATH(
        {
            TString huge(8, '\xFF');
            huge += "no frame";
            Register("dup/wrap", huge);
            TString one(8, '\0');
            one[0] = 2;
            one += "xx";
            Register("dup/wrap", one);
        },
        "old size: 18446744073709551615, new size: 2\\.");
}

TEST(TResourceDeathTest, DecompressionFailures)
{
    // A length field of 10 over a frame of 9 bytes.
    const TString frame9 = Blob("123456789").substr(8);
    const TString bad = TString("\x0A\0\0\0\0\0\0\0", 8) + frame9;
    const TString expectedMessage = "broken input (expected len: 10, got: 9)library/cpp/blockcodecs/codecs/zstd/zstd.cpp:N: ";

    // Exits 0 when the error is a plain kexception with the codec's message.
    auto check = [&](const char* diag, TStringBuf key, TStringBuf blob, const TString& message, bool match) {
        Register(key, blob);
        if (diag) {
            setenv("RESOURCE_DECOMPRESS_DIAG", diag, 1);
        } else {
            unsetenv("RESOURCE_DECOMPRESS_DIAG");
        }
        int status = 0;
        try {
            TString out = "kept";
            if (match) {
                TCollect cb;
                NResource::CommonStore()->FindMatch(key, cb);
            } else {
                NResource::FindExact(key, &out);
            }
            status = 1;
        } catch (const kexception& e) {
            status |= typeid(e) != typeid(kexception) ? 2 : 0;
            status |= ::NTesting::MaskSourceLines(e.what()) != message ? 4 : 0;
        }
        exit(status);
    };

    EXPECT_EXIT(check("1", "bad/len", bad, expectedMessage, false), testing::ExitedWithCode(0),
        "^Can't decompress resource bad/len\nbroken input \\(expected len: 10, got: 9\\)library/cpp/blockcodecs/codecs/zstd/zstd\\.cpp:[0-9]+: \n$");
    EXPECT_EXIT(check("0", "bad/len", bad, expectedMessage, true), testing::ExitedWithCode(0),
        "^Can't decompress resource bad/len\n");
    EXPECT_EXIT(check(nullptr, "bad/len", bad, expectedMessage, false), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(check("", "bad/len", bad, expectedMessage, false), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(check(nullptr, "bad/short", "1234", "library/cpp/blockcodecs/core/common.h:N: too small input", false),
        testing::ExitedWithCode(0), "^$");
}

// Generated tables register every key with its hash computed at build time; such a key
// is the same key as one registered without it, in both orders.
TEST(TResourceDeathTest, RegistrationWithTheKeyHash)
{
    EXPECT_EXIT(
        {
            static const TString gamma = Blob("gamma");
            static const TString delta = Blob("delta");
            const size_t before = NResource::Count();
            const NResource::TRegHelper hashed("hashed/g", gamma, NResource::KeyHash("hashed/g", 8));
            const NResource::TRegHelper plain("hashed/g", gamma);
            const NResource::TRegHelper plainFirst("hashed/d", delta);
            const NResource::TRegHelper hashedAgain("hashed/d", delta, NResource::KeyHash("hashed/d", 8));
            TString g;
            TString d;
            const bool ok = NResource::Count() == before + 2 && NResource::FindExact("hashed/g", &g) && g == "gamma" &&
                NResource::FindExact("hashed/d", &d) && d == "delta";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // A different value under the same key stays fatal when the hash comes along.
    EXPECT_DEATH(
        {
            Register("hashed/dup", Blob("one"));
            static const TString two = Blob("two");
            const NResource::TRegHelper reg("hashed/dup", two, NResource::KeyHash("hashed/dup", 10));
        },
        "Redefinition of key \"hashed/dup\"");
}

TEST(TResource, KeyHashDependsOnEveryByte)
{
    const std::string key = "resfs/file/py/library/python/runtime_py3/importer.py";
    const uint32_t hash = NResource::KeyHash(key.data(), key.size());
    for (size_t i = 0; i < key.size(); ++i) {
        std::string changed = key;
        changed[i] ^= 1;
        EXPECT_NE(NResource::KeyHash(changed.data(), changed.size()), hash) << i;
    }
    EXPECT_NE(NResource::KeyHash(key.data(), key.size() - 1), hash);
    EXPECT_NE(NResource::KeyHash("", 0), NResource::KeyHash("\0", 1));
}

namespace {
// A generated group built at run time: the keys and the values each in one block, as
// the packer lays them out, and the table with every key's hash.
class TGroup
{
public:
    TGroup(const std::vector<std::pair<TString, TString>>& resources)
    {
        for (const auto& [key, value] : resources) {
            Entries_.push_back({uint32_t(Keys_.size()), uint32_t(key.size()), uint32_t(Values_.size()), uint32_t(value.size()),
                NResource::KeyHash(key.data(), key.size())});
            Keys_ += key;
            Values_ += value;
        }
    }

    void Register() const
    {
        const NResource::TGroupRegistration reg(Entries_.data(), Entries_.size(), Keys_.data(), Values_.data());
    }

    const char* Values() const
    {
        return Values_.data();
    }

private:
    std::vector<NResource::TGroupEntry> Entries_;
    TString Keys_;
    TString Values_;
};

// Ends the child process with a report when a check fails.
void Require(bool ok, const TString& what)
{
    if (!ok) {
        std::cerr << "failed: " << what << std::endl;
        std::exit(1);
    }
}

// Registers groups after main (in a child process) and checks the store; exits 0 when all holds.
[[noreturn]] void CheckGroups()
{
    const size_t before = NResource::Count();
    std::vector<std::pair<TString, TString>> first = {
        {"g/1", Blob("one")},
        {"g/2", Blob("two")},
        {"test/a", TString(ALPHA.View())}, // registered before main with these bytes
        {"g/2", Blob("two")},
        {"g/3", TString(EMPTY_BLOB, sizeof(EMPTY_BLOB) - 1)},
    };
    std::vector<std::pair<TString, TString>> second = {{"g/3", first[4].second}, {"g/4", Blob("four")}};
    for (int i = 0; i < 300; ++i) {
        second.emplace_back("many/" + ToString(i), Blob(ToString(i * 7)));
    }
    static const TGroup one(first);
    static const TGroup two(second);
    static const TGroup none({});
    one.Register();
    const NResource::TRegHelper plain("p/x", BETA_BLOB);
    none.Register();
    two.Register();

    std::vector<TString> order = {"g/1", "g/2", "g/3", "p/x", "g/4"};
    for (int i = 0; i < 300; ++i) {
        order.push_back("many/" + ToString(i));
    }
    Require(NResource::Count() == before + order.size(), "count " + ToString(NResource::Count()));
    // Backwards and forwards: every step may change the run the key lies in.
    for (size_t i = order.size(); i-- > 0;) {
        Require(NResource::KeyByIndex(before + i) == order[i], "key " + ToString(i));
    }
    for (size_t i = 0; i < order.size(); ++i) {
        Require(NResource::KeyByIndex(before + i) == order[i], "key " + ToString(i));
    }
    Require(NResource::KeyByIndex(0) == "test/a", "first key");

    const std::pair<TStringBuf, TStringBuf> values[] = {
        {"g/1", "one"}, {"g/2", "two"}, {"g/3", ""}, {"g/4", "four"}, {"p/x", "beta"}, {"test/a", "alpha"}, {"many/299", "2093"}, {"many/0", "0"}};
    for (const auto& [key, value] : values) {
        TString out;
        Require(NResource::FindExact(key, &out) && out == value, TString(key));
    }
    for (int i = 0; i < 300; ++i) {
        Require(NResource::Find("many/" + ToString(i)) == ToString(i * 7), "many " + ToString(i));
    }
    for (TStringBuf absent : {"g/", "g/5", "G/1", "many/300", "many/", ""}) {
        TString out = "kept";
        Require(!NResource::FindExact(absent, &out) && out == "kept", "absent " + TString(absent));
    }

    TStringBuf blob;
    Require(NResource::FindBlob("g/1", &blob) && blob.data() == one.Values(), "view of the group's values");
    Require(NResource::FindBlob("test/a", &blob) && blob.data() == ALPHA.View().data(), "first registration kept");

    TCollect cb;
    NResource::CommonStore()->FindMatch("g/", cb);
    const std::map<TString, TString> matched = {{"g/1", "one"}, {"g/2", "two"}, {"g/3", ""}, {"g/4", "four"}};
    Require(cb.Found == matched, "prefix g/");
    std::exit(0);
}
}

// A group registers as its entries would one by one: new keys in table order, a key
// registered before with the same bytes ignored (its first place kept), within the group
// or across groups; lookups, misses, prefix matches and the index's growth past its
// first size all see the same store.
TEST(TResourceDeathTest, GroupsRegisterLikeTheirEntriesOneByOne)
{
    EXPECT_EXIT(CheckGroups(), ::testing::ExitedWithCode(0), "^$");

    // A different value under a registered key is fatal, within a group and against a
    // key registered before it.
    EXPECT_DEATH(
        {
            static const TGroup group({{"g/x", Blob("one")}, {"g/x", Blob("two")}});
            group.Register();
        },
        "Redefinition of key \"g/x\":\n  old value: \"one\",\n  new value: \"two\"\\.");
    EXPECT_DEATH(
        {
            static const TGroup group({{"g/y", Blob("y")}, {"test/b", Blob("not beta")}});
            group.Register();
        },
        "Redefinition of key \"test/b\":\n  old value: \"beta\",\n  new value: \"not beta\"\\.");
    EXPECT_DEATH(
        {
            static const TGroup group({{"g/z", Blob("z")}});
            group.Register();
            Register("g/z", Blob("zz"));
        },
        "Redefinition of key \"g/z\":\n  old value: \"z\",\n  new value: \"zz\"\\.");
}
