#pragma once

// Helpers shared by the codec families' tests, fuzz targets and benchmark: sample blocks,
// frames and byte strings built by hand, the text of a refused block, and a scratch
// directory with shell runs for the tests that exchange payloads with Debian's
// command-line tools. Test code only; not thread-safe beyond what each helper says.

#include <library/cpp/blockcodecs/core/codecs.h>
#include <library/cpp/blockcodecs/core/common.h>

#include <util/generic/string.h>
#include <util/string/cast.h>
#include <util/system/testing/scratch_dir.h>
#include <util/system/testing/source_lines.h>
#include <util/system/type_name.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace NBlockCodecs::NTesting {
struct TSample
{
    TString Name;
    TString Data;
};

// Random bytes from a fixed seed: incompressible, the same in every run.
inline TString RandomBytes(size_t size, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    TString r;
    r.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        r.push_back(char(rng()));
    }
    return r;
}

// Text-like data: long runs of similar lines, compressible by every codec.
inline TString Text(size_t size)
{
    TString r;
    for (int i = 0; r.size() < size; ++i) {
        r += "line " + ToString(i) + ": the quick brown fox jumps over the lazy dog " + ToString(i * 7919 % 1000) + "\n";
    }
    r.resize(size);
    return r;
}

// Text interleaved with random stretches: matches near and far, literals between.
inline TString Mixed(size_t size)
{
    TString r;
    const TString noise = RandomBytes(size, 11);
    size_t pos = 0;
    for (int i = 0; r.size() < size; ++i) {
        r += Text(300 + i % 200);
        r += noise.substr(pos, 50 + i % 70);
        pos += 120;
        if (pos + 200 > noise.size()) {
            pos = 0;
        }
    }
    r.resize(size);
    return r;
}

// The blocks every codec must round-trip: empty, 1 byte, short, text, incompressible,
// highly repetitive, sizes around 64 KiB and 128 KiB, and 1 MiB.
inline std::vector<TSample> Samples()
{
    std::vector<TSample> r;
    r.push_back({"empty", TString()});
    r.push_back({"one byte", TString("a")});
    r.push_back({"zero byte", TString(1, '\0')});
    r.push_back({"short", TString("hello, hello, hello, hello")});
    r.push_back({"text 100k", Text(100000)});
    r.push_back({"random 70k", RandomBytes(70000)});
    r.push_back({"zeros 200k", TString(200000, '\0')});
    r.push_back({"period 3", [] { TString s; while (s.size() < 150001) { s += "abc"; } return s; }()});
    r.push_back({"text 65535", Text(65535)});
    r.push_back({"text 65536", Text(65536)});
    r.push_back({"random 128k+1", RandomBytes(128 * 1024 + 1, 3)});
    r.push_back({"mixed 1M", Mixed(1 << 20)});
    r.push_back({"random 1M", RandomBytes(1 << 20, 5)});
    return r;
}

// A framed block: the 8-byte little-endian length, then the payload.
inline TString Frame(uint64_t len, TStringBuf payload)
{
    TString s(reinterpret_cast<const char*>(&len), 8);
    s += payload;
    return s;
}

inline uint64_t FrameLength(TStringBuf frame)
{
    uint64_t len = 0;
    memcpy(&len, frame.data(), 8);
    return len;
}

inline TStringBuf Payload(TStringBuf frame)
{
    return frame.substr(8);
}

// Bytes written out by value: Bytes({0x28, 0xB5, 'a'}).
inline TString Bytes(std::initializer_list<int> bytes)
{
    TString s;
    for (int b : bytes) {
        s.push_back(char(b));
    }
    return s;
}

// What a call that must fail leaves behind: the core-library exception's type and text,
// with the line numbers of throw positions masked ("NBlockCodecs::TDecompressError:
// broken input (...)library/cpp/blockcodecs/codecs/zlib/zlib.cpp:N: "), or "no error".
// Exceptions of other kinds propagate and fail the test.
inline TString ErrorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const kexception& e) {
        return TypeName(e) + ": " + ::NTesting::MaskSourceLines(e.what());
    }
    return "no error";
}

// The same for decoding one block.
inline TString ErrorText(const ICodec* codec, TStringBuf block)
{
    return ErrorText([&] { codec->Decode(block); });
}

using ::NTesting::TScratchDir;

inline void WriteFile(const std::string& path, TStringBuf data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), data.size());
}

inline TString ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return TString(ss.str());
}

// The exit status of a shell command.
inline int Shell(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// An address range of `size` bytes with no memory behind it: every access faults
// (except to the head made writable). A block view over it claims a huge size, for
// the checks that must refuse a size before touching a byte.
class TReservedRange
{
public:
    explicit TReservedRange(size_t size)
        : Size_(size)
        , Ptr_(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {
        if (Ptr_ == MAP_FAILED) {
            abort();
        }
    }
    ~TReservedRange()
    {
        munmap(Ptr_, Size_);
    }
    TReservedRange(const TReservedRange&) = delete;
    TReservedRange& operator=(const TReservedRange&) = delete;

    char* Data() const
    {
        return static_cast<char*>(Ptr_);
    }
    TStringBuf View() const
    {
        return TStringBuf(Data(), Size_);
    }
    // Makes the first page readable and writable (for a length field) and copies
    // `head` there.
    void SetHead(TStringBuf head)
    {
        if (mprotect(Ptr_, 4096, PROT_READ | PROT_WRITE) != 0) {
            abort();
        }
        memcpy(Ptr_, head.data(), head.size());
    }

private:
    size_t Size_;
    void* Ptr_;
};

// Frames whose length field announces more than this are skipped by the fuzz targets:
// the field sizes the output before decoding, and a corrupt one would only measure the
// allocator. Shorter announced lengths, right or wrong, reach the decoder.
constexpr uint64_t FuzzMaxDecodedLength = 4 << 20;

// The body of a block decoder's fuzz target:
//  - the input as a block for the first codec: decoding either succeeds with at most
//    the announced length or raises a core-library error;
//  - the input as data for one of the codecs (chosen by the last byte): it must come
//    back unchanged through Encode and Decode.
// Anything else (another exception type, a crash, a sanitizer report) is a finding.
inline int FuzzCodecs(const std::vector<TStringBuf>& names, const uint8_t* data, size_t size, bool framed = true)
{
    const TStringBuf in(reinterpret_cast<const char*>(data), size);
    const ICodec* decoder = Codec(names.front());
    if (!framed || (size >= 8 && FrameLength(in) <= FuzzMaxDecodedLength)) {
        try {
            if (decoder->GetDecompressedLength(in) <= FuzzMaxDecodedLength) {
                const TString out = decoder->Decode(in);
                if (out.size() > decoder->GetDecompressedLength(in)) {
                    abort();
                }
            }
        } catch (const kexception&) {
        }
    }
    if (size <= (1 << 16)) {
        const ICodec* codec = Codec(names[size ? data[size - 1] % names.size() : 0]);
        const TString packed = codec->Encode(in);
        if (packed.size() > codec->MaxCompressedLength(in) || codec->Decode(packed) != in) {
            abort();
        }
    }
    return 0;
}
}
