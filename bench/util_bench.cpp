// Core-library string and conversion speed against the standard library on
// the same inputs: TString vs std::string copies and appends, ToString and
// FromString vs std::to_chars and std::from_chars for integers and doubles.

#include <util/generic/string.h>
#include <util/string/cast.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {
// The loops below step through the inputs with i++ % INPUTS, so the values vary from pass to pass.
// As a power of two, the modulo is a cheap mask.
constexpr size_t INPUTS = 1024;

// Integers spread over every digit count, half of them negative.
const std::vector<int64_t>& Integers()
{
    static const std::vector<int64_t> values = [] {
        // A fixed seed gives the same integers in every run, so results from different runs can be
        // compared.
        std::mt19937_64 rng(1);
        std::vector<int64_t> v;
        for (size_t i = 0; i < INPUTS; ++i) {
            // Shifting by 0 to 63 bits spreads the magnitudes: a shift of 60 leaves 0 to 15, a
            // shift of 10 leaves values below 2^54. Without it nearly all values would have 18 to
            // 20 digits.
            const int64_t x = static_cast<int64_t>(rng() >> (rng() % 64));
            v.push_back(i % 2 ? x : -x);
        }
        return v;
    }();
    return values;
}

// Doubles of assorted magnitudes with full mantissas.
const std::vector<double>& Doubles()
{
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(2);
        std::uniform_real_distribution<double> mantissa(1.0, 10.0);
        std::vector<double> v;
        for (size_t i = 0; i < INPUTS; ++i) {
            // The remainder is cast to int before 20 is subtracted, since the unsigned subtraction
            // would wrap. The exponent runs from -20 to 19, so magnitudes lie between about 1e-20
            // and 1e20.
            const int exp = static_cast<int>(rng() % 40) - 20;
            v.push_back(mantissa(rng) * std::pow(10.0, exp) * (i % 2 ? 1 : -1));
        }
        return v;
    }();
    return values;
}

// The text comes from std::to_chars, which for doubles writes the shortest form that reads back to
// the same value. The parsing rows thus work on the very numbers that the printing rows print.
template <class T>
std::vector<std::string> AsText(const std::vector<T>& values)
{
    std::vector<std::string> text;
    for (T v : values) {
        // 64 bytes are ample: an int64_t takes at most 20 characters and a shortest-form double at
        // most 24, so the error code is not examined.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof(buf), v);
        // to_chars writes no terminator, so the string is built from the range that ends at r.ptr.
        text.emplace_back(buf, r.ptr);
    }
    return text;
}

const std::vector<std::string>& IntegerTexts()
{
    static const std::vector<std::string> text = AsText(Integers());
    return text;
}

const std::vector<std::string>& DoubleTexts()
{
    static const std::vector<std::string> text = AsText(Doubles());
    return text;
}

// ---- strings ----

template <class TStr>
void BM_Copy(benchmark::State& state)
{
    const TStr source(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        TStr copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}

template <class TStr>
void BM_Append(benchmark::State& state)
{
    // The source is a std::string for both types, so only the destination differs between the
    // rows.
    const std::string piece(static_cast<size_t>(state.range(0)), 'y');
    for (auto _ : state) {
        // Starts empty in each pass and reserves nothing, so the reallocations on the way to 64
        // pieces are timed.
        TStr s;
        for (int i = 0; i < 64; ++i) {
            s.append(piece.data(), piece.size());
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

// ---- integers ----

void BM_IntToString(benchmark::State& state)
{
    const auto& values = Integers();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        // This form writes into the caller's buffer and makes no string, which matches the
        // std::to_chars row; BM_IntToTString adds the cost of the string object.
        benchmark::DoNotOptimize(ToString(values[i++ % INPUTS], buf, sizeof(buf)));
        // Makes the compiler treat memory as read here, so the digits stored in buf cannot be
        // dropped as unused.
        benchmark::ClobberMemory();
    }
}

void BM_IntToChars(benchmark::State& state)
{
    const auto& values = Integers();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof(buf), values[i++ % INPUTS]).ptr);
        benchmark::ClobberMemory();
    }
}

void BM_IntToTString(benchmark::State& state)
{
    const auto& values = Integers();
    size_t i = 0;
    for (auto _ : state) {
        TString s = ToString(values[i++ % INPUTS]);
        benchmark::DoNotOptimize(s.data());
    }
}

void BM_IntFromString(benchmark::State& state)
{
    const auto& text = IntegerTexts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& t = text[i++ % INPUTS];
        benchmark::DoNotOptimize(FromString<int64_t>(t.data(), t.size()));
    }
}

void BM_IntFromChars(benchmark::State& state)
{
    const auto& text = IntegerTexts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& t = text[i++ % INPUTS];
        // Reset in each pass because from_chars leaves the value untouched on failure. The result
        // code is ignored, as the text was produced by to_chars from an int64_t.
        int64_t v = 0;
        std::from_chars(t.data(), t.data() + t.size(), v);
        benchmark::DoNotOptimize(v);
    }
}

// ---- doubles ----

void BM_DoubleToString(benchmark::State& state)
{
    const auto& values = Doubles();
    char buf[64];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FloatToString(values[i++ % INPUTS], buf, sizeof(buf)));
        benchmark::ClobberMemory();
    }
}

void BM_DoubleToChars(benchmark::State& state)
{
    const auto& values = Doubles();
    char buf[64];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof(buf), values[i++ % INPUTS]).ptr);
        benchmark::ClobberMemory();
    }
}

void BM_DoubleFromString(benchmark::State& state)
{
    const auto& text = DoubleTexts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& t = text[i++ % INPUTS];
        benchmark::DoNotOptimize(FromString<double>(t.data(), t.size()));
    }
}

void BM_DoubleFromChars(benchmark::State& state)
{
    const auto& text = DoubleTexts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& t = text[i++ % INPUTS];
        double v = 0;
        std::from_chars(t.data(), t.data() + t.size(), v);
        benchmark::DoNotOptimize(v);
    }
}
}

// 8 characters fit the inline buffer of the common std::string implementations; 64 and 4096 need
// the heap.
BENCHMARK_TEMPLATE(BM_Copy, TString)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Copy, std::string)->Arg(8)->Arg(64)->Arg(4096);
// With 64 appends per pass the final lengths are 64, 1024 and 16384 bytes.
BENCHMARK_TEMPLATE(BM_Append, TString)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK_TEMPLATE(BM_Append, std::string)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_IntToString);
BENCHMARK(BM_IntToChars);
BENCHMARK(BM_IntToTString);
BENCHMARK(BM_IntFromString);
BENCHMARK(BM_IntFromChars);
BENCHMARK(BM_DoubleToString);
BENCHMARK(BM_DoubleToChars);
BENCHMARK(BM_DoubleFromString);
BENCHMARK(BM_DoubleFromChars);

BENCHMARK_MAIN();
