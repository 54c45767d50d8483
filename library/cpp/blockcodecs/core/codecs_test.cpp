/*
 * Tests the codec core without a compression library: the registry, the convenience calls of
 * ICodec, the error types and the length-prefix framing. Two small codecs stand in for real ones:
 * one reversibly changes each byte to exercise the framing, the other declares a fixed length and
 * reports a chosen one to exercise Decode. The registry is shared by the whole process and has no
 * removal, so tests that add codecs use names of their own. Cases that end the process run as
 * death tests in a child.
 */
#include <util/system/testing/source_lines.h>
#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

using namespace NBlockCodecs;

namespace {
// A raw codec for the framing: bytes XOR 0x5A, and it checks that it never sees a
// null pointer.
class TXorCodec : public TAddLengthCodec<TXorCodec>
{
public:
    // Static, so the const DoDecompress can count; it is shared by all instances and must be reset
    // before a check.
    static inline int DecompressCalls = 0;

    static size_t DoMaxCompressedLength(size_t n) noexcept
    {
        // Three bytes more than DoCompress writes, so Encode has to cut its output and the
        // framing's own 8 bytes show up separately in the bound.
        return n + 3;
    }

    size_t DoCompress(const TData& in, void* out) const
    {
        EXPECT_NE(in.data(), nullptr);
        char* o = static_cast<char*>(out);
        for (char c : in) {
            *o++ = char(c ^ 0x5A);
        }
        return in.size();
    }

    void DoDecompress(const TData& in, void* out, size_t len) const
    {
        ++DecompressCalls;
        // Refuses a wrong length before writing, so the loop below cannot run past the end of out.
        if (in.size() != len) {
            throw TDecompressError(len, in.size());
        }
        // XOR with the same value undoes itself: 'a' is 0x61, stored as 0x3B, and 0x3B ^ 0x5A is
        // 0x61 again.
        char* o = static_cast<char*>(out);
        for (char c : in) {
            *o++ = char(c ^ 0x5A);
        }
    }

    TStringBuf Name() const noexcept override
    {
        return "test-xor";
    }
};

// A codec that claims a length of 4 and writes `written` bytes of 'z'.
class TShortCodec : public TNullCodec
{
public:
    TShortCodec(TString name, size_t written, const char* tag = "")
        : Name_(std::move(name))
        , Written_(written)
        , Tag_(tag)
    {
    }

    ~TShortCodec() override
    {
        // An empty tag keeps the destructor silent; only the exit test sets one, and it matches
        // this text on the child's stderr.
        if (*Tag_) {
            fprintf(stderr, "destroyed %s\n", Tag_);
        }
    }

    size_t DecompressedLength(const TData&) const override
    {
        return 4;
    }

    size_t Decompress(const TData&, void* out) const override
    {
        // Writes at most the 4 declared bytes even when a larger count is returned, so the false
        // claim never overruns the buffer.
        memset(out, 'z', std::min<size_t>(Written_, 4));
        return Written_;
    }

    TStringBuf Name() const noexcept override
    {
        return Name_;
    }

private:
    // The registry's key is a view of this string, so it must stay unchanged while the codec is
    // registered.
    TString Name_;
    size_t Written_;
    // Not copied, and read in the destructor: it must outlive the codec, as a string literal does.
    const char* Tag_;
};

TString Block(uint64_t len, TStringBuf rest)
{
    // Copies the length in the machine's byte order, which matches the frame's on a little-endian
    // machine.
    TString s(reinterpret_cast<const char*>(&len), 8);
    s += rest;
    return s;
}
}

TEST(TBlockCodecs, NullCodec)
{
    ICodec* null = Codec("null");
    EXPECT_EQ(null->Name(), "null");
    EXPECT_EQ(null->Decode(TStringBuf()), "");
    EXPECT_EQ(null->Encode(TStringBuf("abc")), "abc");
    EXPECT_EQ(null->Decode(TStringBuf("a\0b", 3)), TStringBuf("a\0b", 3));
    EXPECT_EQ(null->MaxCompressedLength(TStringBuf("abcd")), 4u);
    // No maximum is set by default, so GetDecompressedLength refuses nothing here.
    EXPECT_EQ(GetMaxPossibleDecompressedLength(), std::numeric_limits<size_t>::max());
    EXPECT_EQ(null->GetDecompressedLength(TStringBuf("xyz")), 3u);
}

TEST(TBlockCodecs, UnknownNames)
{
    for (TStringBuf name : {TStringBuf("Null"), TStringBuf("zstd08_23"), TStringBuf(""), TStringBuf("null ")}) {
        try {
            Codec(name);
            ADD_FAILURE() << "found " << name;
        } catch (const TNotFound& e) {
            EXPECT_EQ(::NTesting::MaskSourceLines(e.what()),
                TString("library/cpp/blockcodecs/core/codecs.cpp:N: can not found ") + name + " codec");
        }
    }
    // The target is looked up before anything is stored, so the failed call leaves no alias
    // behind.
    EXPECT_THROW(RegisterAlias("alias-of-nothing", "no-such-codec"), TNotFound);
    EXPECT_THROW(Codec("alias-of-nothing"), TNotFound);
}

TEST(TBlockCodecs, RegistrationAndAliases)
{
    RegisterCodec(MakeHolder<TShortCodec>("test-dup", 4));
    ICodec* first = Codec("test-dup");
    {
        TString from = "test-dup-alias"; // the registry keeps its own copy
        RegisterAlias(from, "test-dup");
        from = "overwritten";
    }
    // An alias of an alias is resolved to the codec object at once, not chained through the first
    // alias.
    RegisterAlias("test-dup-alias2", "test-dup-alias");

    // Replaces the name's mapping only; the registry still owns the first codec, so the pointer in
    // first stays valid.
    RegisterCodec(MakeHolder<TShortCodec>("test-dup", 2));
    ICodec* second = Codec("test-dup");
    EXPECT_NE(first, second);
    // Aliases were resolved when registered: they keep the first codec.
    EXPECT_EQ(Codec("test-dup-alias"), first);
    EXPECT_EQ(Codec("test-dup-alias2"), first);
    EXPECT_EQ(first->Decode(TStringBuf("x")), "zzzz");
    // A codec that writes less than it declared: the output is cut.
    EXPECT_EQ(second->Decode(TStringBuf("x")), "zz");
}

TEST(TBlockCodecsDeathTest, CodecsAreDestroyedAtExit)
{
    // exit runs the static cleanup that destroys the registry. Both codecs must report, also the
    // one whose name was taken over, and the pattern leaves their order open.
    EXPECT_EXIT(
        {
            RegisterCodec(MakeHolder<TShortCodec>("test-exit", 4, "one"));
            RegisterCodec(MakeHolder<TShortCodec>("test-exit", 4, "two"));
            exit(0);
        },
        testing::ExitedWithCode(0), "destroyed (one|two)\ndestroyed (one|two)");
}

TEST(TBlockCodecsDeathTest, CodecWritingMoreThanDeclared)
{
    TShortCodec liar("test-liar", 5);
    // Decompress returns 5 against a declared 4, so the assertion in Decode stops the process
    // before the string is resized.
    EXPECT_DEATH(liar.Decode(TStringBuf("x")), "actualLen <= maxLen");
}

TEST(TBlockCodecs, ErrorTypes)
{
    struct TRow
    {
        TString Message;
        TString Expected;
    };
    // The two-argument form reports lengths, the one-argument form a library's return code.
    const TRow rows[] = {
        {TDecompressError(10, 9).what(), "broken input (expected len: 10, got: 9)"},
        {TDecompressError(-3).what(), "cannot decompress (errcode -3)"},
        {TCompressError(7).what(), "cannot compress (errcode 7)"},
        {TNotFound().what(), ""},
    };
    for (const TRow& row : rows) {
        EXPECT_EQ(row.Message, row.Expected);
    }

    // Text of its own first, the throw site's position after it.
    try {
        kthrow TDecompressError(10, 9);
    } catch (const TDataError& e) {
        const TStringBuf msg = e.what();
        EXPECT_TRUE(msg.StartsWith("broken input (expected len: 10, got: 9)library/cpp/blockcodecs/core/codecs_test.cpp:")) << msg;
        EXPECT_TRUE(msg.EndsWith(": ")) << msg;
    }

    // A handler for TDataError takes failures of both directions; one for TCodecError also takes a
    // failed lookup.
    static_assert(std::is_base_of_v<kexception, TCodecError>);
    static_assert(std::is_base_of_v<TCodecError, TDataError>);
    static_assert(std::is_base_of_v<TDataError, TDecompressError>);
    static_assert(std::is_base_of_v<TDataError, TCompressError>);
    static_assert(std::is_base_of_v<TCodecError, TNotFound>);
}

TEST(TAddLengthCodec, Framing)
{
    const TXorCodec codec;

    // Layout: 8-byte little-endian length, then the raw output.
    const TString packed = codec.Encode(TStringBuf("abc"));
    const char xored[] = {char('a' ^ 0x5A), char('b' ^ 0x5A), char('c' ^ 0x5A)};
    EXPECT_EQ(packed, Block(3, TStringBuf(xored, 3)));
    EXPECT_EQ(codec.DecompressedLength(packed), 3u);
    EXPECT_EQ(codec.Decode(packed), "abc");
    EXPECT_EQ(codec.MaxCompressedLength(TStringBuf("abc")), 3u + 3 + 8);

    // An empty block: the raw codec gets a valid pointer; the frame is the bare field.
    const TString empty = codec.Encode(TStringBuf());
    EXPECT_EQ(empty, Block(0, ""));
    EXPECT_EQ(codec.Decode(empty), "");

    // A zero length field is answered without reading what follows.
    TXorCodec::DecompressCalls = 0;
    // Decode returns an empty string although the raw codec would reject 15 bytes for length 0;
    // the counter shows it was not asked.
    EXPECT_EQ(codec.Decode(Block(0, "arbitrary bytes")), "");
    EXPECT_EQ(TXorCodec::DecompressCalls, 0);

    // Fewer than 8 bytes: corrupt.
    for (size_t n = 0; n < 8; ++n) {
        try {
            codec.Decode(TString(n, '\0'));
            ADD_FAILURE() << n;
        } catch (const TDataError& e) {
            EXPECT_EQ(::NTesting::MaskSourceLines(e.what()), "library/cpp/blockcodecs/core/common.h:N: too small input");
        }
        // Decode asks for the length before it sizes its output, so a short block fails before
        // memory is reserved.
        EXPECT_THROW(codec.DecompressedLength(TString(n, '\0')), TDataError);
    }
}
