// Block codecs against the bare library calls they wrap, on the same data and into the
// same ready buffers: the difference is the cost of the framing (the 8-byte length
// field, the checks around the library call, the virtual call).
//
//   codecs_bench --benchmark_filter='lz4'
//
// For each codec and block size (64 KiB, 1 MiB of mixed text and noise):
//   BM_Compress/<codec>/Codec, BM_Compress/<codec>/Bare,
//   BM_Decompress/<codec>/Codec, BM_Decompress/<codec>/Bare.
// The LZ4 rows also time liblz4's own fast compressor (bare rows only) against the
// compressor per table size that the lz4-fast codecs carry.

#include <library/cpp/blockcodecs/codecs/fastlz/fastlz_block.h>
#include <library/cpp/blockcodecs/codecs/legacy_zstd06/zstd06_frame.h>
#include <library/cpp/blockcodecs/codecs/lz4/lz4_methods.h>
#include <library/cpp/blockcodecs/codecs/lzma/sdk/lzma_lib.h>
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <benchmark/benchmark.h>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lz4hc.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>

using namespace NBlockCodecs;

namespace {
// The bare call: encodes `in` into `out` (room for `cap` bytes), returns the size.
using TBareCompress = std::function<size_t(TStringBuf in, char* out, size_t cap)>;
// Decodes the payload `in` into exactly `len` bytes at `out`.
using TBareDecompress = std::function<void(TStringBuf in, char* out, size_t len)>;

// A row of the comparison. Both functions deal with the bare payload; Register adds or skips the
// 8-byte length in front of it. The entry is copied into the benchmark lambdas, so it has to stay
// copyable.
struct TEntry
{
    const char* Codec;
    TBareCompress Compress;
    TBareDecompress Decompress;
    // When false, the payload starts at byte 0 of the frame instead of byte 8. Entries that leave
    // it out are framed.
    bool Framed = true; // snappy carries its own length
};

// Active in every build mode, so the calls inside Check(...) are always made; with an assert a
// release build would drop the compression itself.
void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

std::vector<TEntry> Entries()
{
    // Each name must be that of a registered codec, optionally followed by a space and a remark,
    // because CodecOf looks it up. The level or table size passed to the library has to agree with
    // the name, or the two rows would compare different work. Where the decoder returns a length,
    // comparing it with len also catches failures, since error codes never equal a valid length
    // here.
    return {
        {"zstd08_1",
            [](TStringBuf in, char* out, size_t cap) { return ZSTD_compress(out, cap, in.data(), in.size(), 1); },
            [](TStringBuf in, char* out, size_t len) { Check(ZSTD_decompress(out, len, in.data(), in.size()) == len); }},
        {"brotli_5",
            [](TStringBuf in, char* out, size_t cap) {
                // The size is passed both ways: the room in the output on entry, the number of
                // bytes written on return. The bzip2, LZMA and zlib calls use the same convention.
                size_t size = cap;
                Check(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out)));
                return size;
            },
            [](TStringBuf in, char* out, size_t len) {
                size_t size = len;
                Check(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out)) == BROTLI_DECODER_RESULT_SUCCESS);
            }},
        {"bzip2-6",
            [](TStringBuf in, char* out, size_t cap) {
                // bzip2 takes its lengths as unsigned int, so the size goes through a local of
                // that type and is widened again on return.
                unsigned size = cap;
                Check(BZ2_bzBuffToBuffCompress(out, &size, const_cast<char*>(in.data()), in.size(), 6, 0, 0) == BZ_OK);
                return size_t(size);
            },
            [](TStringBuf in, char* out, size_t len) {
                unsigned size = len;
                Check(BZ2_bzBuffToBuffDecompress(out, &size, const_cast<char*>(in.data()), in.size(), 0, 0) == BZ_OK);
            }},
        {"fastlz-0",
            [](TStringBuf in, char* out, size_t) { return size_t(NFastLZ::Compress(in.data(), in.size(), out)); },
            [](TStringBuf in, char* out, size_t len) { Check(NFastLZ::Decompress(in.data(), in.size(), out, len) == int(len)); }},
        {"zstd06_1",
            [](TStringBuf in, char* out, size_t cap) { return Legacy06_ZSTD_compress(out, cap, in.data(), in.size(), 1); },
            [](TStringBuf in, char* out, size_t len) { Check(Legacy06_ZSTD_decompress(out, len, in.data(), in.size()) == len); }},
        {"lz4-fast14-safe",
            [](TStringBuf in, char* out, size_t cap) { return size_t(LZ4Methods(14)->LZ4CompressLimited(in.data(), out, in.size(), cap)); },
            [](TStringBuf in, char* out, size_t len) { Check(LZ4_decompress_safe(in.data(), out, in.size(), len) == int(len)); }},
        // Not a codec: liblz4's own compressor (the same table size, 2^14 bytes) as the
        // yardstick of the one above.
        {"lz4-fast14-safe (liblz4 compressor)",
            [](TStringBuf in, char* out, size_t cap) { return size_t(LZ4_compress_default(in.data(), out, in.size(), cap)); },
            [](TStringBuf in, char* out, size_t len) { Check(LZ4_decompress_safe(in.data(), out, in.size(), len) == int(len)); }},
        {"lz4-fast20-safe",
            [](TStringBuf in, char* out, size_t cap) { return size_t(LZ4Methods(20)->LZ4CompressLimited(in.data(), out, in.size(), cap)); },
            [](TStringBuf in, char* out, size_t len) { Check(LZ4_decompress_safe(in.data(), out, in.size(), len) == int(len)); }},
        {"lz4-hc-safe",
            [](TStringBuf in, char* out, size_t cap) { return size_t(LZ4_compress_HC(in.data(), out, in.size(), cap, 0)); },
            [](TStringBuf in, char* out, size_t len) { Check(LZ4_decompress_safe(in.data(), out, in.size(), len) == int(len)); }},
        {"lzma-5",
            [](TStringBuf in, char* out, size_t cap) {
                // The payload starts with the 5 bytes of LZMA properties, followed by the stream.
                // The room for the stream is therefore cap - 5, and a stream of 1,000 bytes gives
                // a payload of 1,005.
                unsigned char* props = reinterpret_cast<unsigned char*>(out);
                size_t size = cap - 5;
                size_t propsSize = 5;
                // Level 5 is the one choice made here; the zero and the -1 arguments leave the
                // dictionary size and the other parameters to the library's defaults for that
                // level.
                Check(LzmaCompress(props + 5, &size, reinterpret_cast<const unsigned char*>(in.data()), in.size(), props, &propsSize, 5, 0, -1, -1, -1, -1, -1) == 0);
                return size + 5;
            },
            [](TStringBuf in, char* out, size_t len) {
                const unsigned char* props = reinterpret_cast<const unsigned char*>(in.data());
                size_t size = len;
                // The 5 property bytes are passed separately, so they are taken off the input
                // length as well as skipped in the pointer.
                size_t srcLen = in.size() - 5;
                Check(LzmaUncompress(reinterpret_cast<unsigned char*>(out), &size, props + 5, &srcLen, props, 5) == 0);
            }},
        {"snappy",
            [](TStringBuf in, char* out, size_t) {
                // RawCompress takes no capacity and sets size itself, so the caller must provide a
                // buffer large enough for the worst case.
                size_t size;
                snappy::RawCompress(in.data(), in.size(), out, &size);
                return size;
            },
            [](TStringBuf in, char* out, size_t) { Check(snappy::RawUncompress(in.data(), in.size(), out)); },
            false},
        {"zlib-6",
            [](TStringBuf in, char* out, size_t cap) {
                uLongf size = cap;
                Check(compress2(reinterpret_cast<Bytef*>(out), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6) == Z_OK);
                return size_t(size);
            },
            [](TStringBuf in, char* out, size_t len) {
                uLongf size = len;
                Check(uncompress(reinterpret_cast<Bytef*>(out), &size, reinterpret_cast<const Bytef*>(in.data()), in.size()) == Z_OK);
            }},
    };
}

const TString& Data(int64_t size)
{
    // Both inputs are built on the first call, which comes before a timed loop, and are kept for
    // the whole run. Any size other than 64 KiB selects the 1 MiB input, so a new size in Register
    // needs its own data here.
    static const TString small = NBlockCodecs::NTesting::Mixed(64 << 10);
    static const TString large = NBlockCodecs::NTesting::Mixed(1 << 20);
    return size == (64 << 10) ? small : large;
}

// The registered codec of an entry (the yardstick rows use the codec of their name).
const ICodec* CodecOf(const TEntry& e)
{
    // "lz4-fast14-safe (liblz4 compressor)" is cut at the first space to "lz4-fast14-safe"; a name
    // without a space is used whole.
    TStringBuf name(e.Codec);
    return Codec(name.Before(' '));
}

void Register(const TEntry& e)
{
    const bool yardstick = TStringBuf(e.Codec).Contains(' ');
    for (const bool bare : {false, true}) {
        if (yardstick && !bare) {
            continue; // its codec rows are those of the codec it is named after
        }
        const std::string suffix = bare ? "/Bare" : "/Codec";
        // The entry is captured by value because the benchmarks run after main's loop over
        // Entries() has ended and its vector is gone.
        benchmark::RegisterBenchmark(("BM_Compress/" + std::string(e.Codec) + suffix).c_str(), [e, bare](benchmark::State& state) {
            const TString& in = Data(state.range(0));
            const ICodec* codec = CodecOf(e);
            // Both variants use the codec's own worst-case size. The bare call starts 8 bytes in
            // when the format is framed, so it writes the payload where the codec would, with the
            // room reduced by the same 8 bytes.
            TString out(codec->MaxCompressedLength(in), '\0');
            size_t size = 0;
            for (auto _ : state) {
                size = bare ? e.Compress(in, out.begin() + (e.Framed ? 8 : 0), out.size() - (e.Framed ? 8 : 0))
                            : codec->Compress(in, out.begin());
                benchmark::DoNotOptimize(size);
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
            // Uses the size from the last pass. The input is the same in every pass, so one size
            // is enough.
            state.counters["ratio"] = double(in.size()) / size;
        })->Arg(64 << 10)
            ->Arg(1 << 20);

        benchmark::RegisterBenchmark(("BM_Decompress/" + std::string(e.Codec) + suffix).c_str(), [e, bare](benchmark::State& state) {
            const TString& in = Data(state.range(0));
            const ICodec* codec = CodecOf(e);
            TString frame(codec->MaxCompressedLength(in), '\0');
            // The frame is made once, outside the timed loop, by the bare compressor in both
            // variants, so codec and library decode identical payloads. The argument is evaluated
            // before resize trims the string: a payload of 1,000 bytes leaves a frame of 1,008.
            frame.resize(e.Framed ? 8 + e.Compress(in, frame.begin() + 8, frame.size() - 8) : e.Compress(in, frame.begin(), frame.size()));
            if (e.Framed) {
                const uint64_t len = in.size();
                // The decoded length goes into the first 8 bytes in native byte order, which is
                // the header the codec reads before the payload.
                memcpy(frame.begin(), &len, 8);
            }
            TString out(in.size(), '\0');
            for (auto _ : state) {
                if (bare) {
                    // The bare decoder gets the payload without the header and takes the decoded
                    // length from out, whose size is known here.
                    e.Decompress(TStringBuf(frame).substr(e.Framed ? 8 : 0), out.begin(), out.size());
                } else {
                    codec->Decompress(frame, out.begin());
                }
                benchmark::DoNotOptimize(out.data());
            }
            // Compares the result of the last pass with the input, outside the measured time. It
            // also covers decoders whose returned length isn't compared above.
            Check(out == in);
            // Throughput counts uncompressed bytes in both directions, so codecs with different
            // ratios can be compared directly.
            state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
        })->Arg(64 << 10)
            ->Arg(1 << 20);
    }
}
}

int main(int argc, char** argv)
{
    // The benchmarks are made at run time from the table, so they have to be registered before
    // RunSpecifiedBenchmarks looks for those that match the filter.
    for (const TEntry& e : Entries()) {
        Register(e);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
