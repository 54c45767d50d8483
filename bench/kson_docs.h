/*
 * Random trees of variant nodes are generated and serialized by recursive visitors into three
 * encodings. The first call for the documents does all the work: one seeded generator passes
 * through the three tree makers in turn, and each finished tree is written out in all three forms.
 * Since the generator is shared, adding or removing a draw in one maker also changes the trees
 * made after it. The final branch of each writer takes whatever type is left as a map, so a new
 * alternative in the node variant needs its own branch in every writer.
 */
#pragma once

// Benchmark documents for the KSON readers and writers: a few trees of about 1 MiB
// (numbers-heavy, strings-heavy, nested maps), made from a fixed seed, each available as
// JSON text, KSON text and binary KSON, and walkable node by node so that a benchmark can
// encode it in any other format. Building is deterministic; a built document is
// immutable and may be read from any thread.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace NKsonBench {

////////////////////////////////////////////////////////////////////////////////

struct TNode;
using TNodePtr = std::shared_ptr<TNode>;
using TList = std::vector<TNodePtr>;
using TMap = std::vector<std::pair<std::string, TNodePtr>>;

// The type is recursive through shared pointers, which may be declared while the node is still
// incomplete. A map is a vector of pairs, so entries keep their insertion order and equal keys are
// not merged.
struct TNode
{
    // Entity (monostate), integer, unsigned integer, double, boolean, string, list, map.
    std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, TList, TMap> Value;
};

// The three strings are encodings of Root made once by MakeDocument; a later change to the tree
// would not reach them.
struct TDocument
{
    std::string Name;
    TNodePtr Root;
    std::string Json;
    std::string KsonText;
    std::string KsonBinary;
};

namespace NDetail {

// Serves JSON and text KSON alike, for values and for keys. Bytes from 0x80 up are copied as they
// are, so the output is valid UTF-8 only if the input is.
inline void AppendJsonString(std::string* out, const std::string& value)
{
    out->push_back('"');
    // Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would be negative
    // and fall into the control-character branch.
    for (unsigned char ch : value) {
        switch (ch) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\n': out->append("\\n"); break;
            case '\t': out->append("\\t"); break;
            default:
                if (ch < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof(buffer), "\\u%04x", ch);
                    out->append(buffer);
                } else {
                    out->push_back(static_cast<char>(ch));
                }
        }
    }
    out->push_back('"');
}

// Seventeen significant digits are enough for any finite double to be read back exactly. The value
// must be finite, since JSON has no form for infinity or NaN.
inline void AppendDouble(std::string* out, double value)
{
    char buffer[32];
    int length = std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    out->append(buffer, length);
    // A whole number prints without point or exponent and would be read back as an integer, so 5
    // is written as 5.0.
    if (!std::strpbrk(buffer, ".eE")) {
        out->append(".0");
    }
}

// Writes seven bits per byte, lowest first, with the high bit set on all bytes but the last. 300
// becomes 0xAC 0x02; zero still takes one byte, and a full 64-bit value takes ten.
inline void AppendVarint(std::string* out, uint64_t value)
{
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

inline void AppendBinaryString(std::string* out, const std::string& value)
{
    out->push_back('\x01');
    // The length is written in zigzag form, where a non-negative n maps to 2n. "abc" therefore
    // becomes 01 06 followed by its three bytes.
    AppendVarint(out, static_cast<uint64_t>(value.size()) << 1);
    out->append(value);
}

// Recurses once per tree level and appends to one shared string. An entity becomes null, and
// signed and unsigned integers print alike, so their distinction is lost in this form.
inline void WriteJson(std::string* out, const TNode& node)
{
    std::visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            out->append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
            out->append(value ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            out->append(std::to_string(value));
        } else if constexpr (std::is_same_v<T, double>) {
            AppendDouble(out, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            AppendJsonString(out, value);
        } else if constexpr (std::is_same_v<T, TList>) {
            out->push_back('[');
            for (size_t index = 0; index < value.size(); ++index) {
                if (index > 0) {
                    out->push_back(',');
                }
                WriteJson(out, *value[index]);
            }
            out->push_back(']');
        } else {
            out->push_back('{');
            for (size_t index = 0; index < value.size(); ++index) {
                if (index > 0) {
                    out->push_back(',');
                }
                AppendJsonString(out, value[index].first);
                out->push_back(':');
                WriteJson(out, *value[index].second);
            }
            out->push_back('}');
        }
    },
        node.Value);
}

// Has the same shape as WriteJson, but separates items with semicolons and keys from values with
// an equals sign, and it keeps signed and unsigned integers apart.
inline void WriteKsonText(std::string* out, const TNode& node)
{
    std::visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            out->push_back('#');
        } else if constexpr (std::is_same_v<T, bool>) {
            out->append(value ? "%true" : "%false");
        } else if constexpr (std::is_same_v<T, int64_t>) {
            out->append(std::to_string(value));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            out->append(std::to_string(value));
            // The suffix marks the number as unsigned: 5u, against 5 for a signed one.
            out->push_back('u');
        } else if constexpr (std::is_same_v<T, double>) {
            AppendDouble(out, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            AppendJsonString(out, value);
        } else if constexpr (std::is_same_v<T, TList>) {
            out->push_back('[');
            for (size_t index = 0; index < value.size(); ++index) {
                if (index > 0) {
                    out->push_back(';');
                }
                WriteKsonText(out, *value[index]);
            }
            out->push_back(']');
        } else {
            out->push_back('{');
            for (size_t index = 0; index < value.size(); ++index) {
                if (index > 0) {
                    out->push_back(';');
                }
                AppendJsonString(out, value[index].first);
                out->push_back('=');
                WriteKsonText(out, *value[index].second);
            }
            out->push_back('}');
        }
    },
        node.Value);
}

// Scalars other than the entity start with a one-byte marker, while entities and containers use
// the same punctuation as the text form.
inline void WriteKsonBinary(std::string* out, const TNode& node)
{
    std::visit([&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            out->push_back('#');
        } else if constexpr (std::is_same_v<T, bool>) {
            // The marker itself carries the value, so no payload follows.
            out->push_back(value ? '\x05' : '\x04');
        } else if constexpr (std::is_same_v<T, int64_t>) {
            out->push_back('\x02');
            // Zigzag keeps small negative numbers short: -1 becomes 1, 1 becomes 2 and -2 becomes
            // 3. The right shift yields all ones for a negative value, and the cast before the
            // left shift avoids signed overflow.
            AppendVarint(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            out->push_back('\x06');
            // Unsigned values skip the zigzag step, so the marker decides how a reader must decode
            // the varint.
            AppendVarint(out, value);
        } else if constexpr (std::is_same_v<T, double>) {
            out->push_back('\x03');
            char bytes[sizeof(double)];
            // Copies the eight bytes of the double in the host's byte order.
            std::memcpy(bytes, &value, sizeof(bytes));
            out->append(bytes, sizeof(bytes));
        } else if constexpr (std::is_same_v<T, std::string>) {
            AppendBinaryString(out, value);
        } else if constexpr (std::is_same_v<T, TList>) {
            out->push_back('[');
            for (size_t index = 0; index < value.size(); ++index) {
                if (index > 0) {
                    out->push_back(';');
                }
                WriteKsonBinary(out, *value[index]);
            }
            out->push_back(']');
        } else {
            out->push_back('{');
            for (size_t index = 0; index < value.size(); ++index) {
                if (index > 0) {
                    out->push_back(';');
                }
                AppendBinaryString(out, value[index].first);
                out->push_back('=');
                WriteKsonBinary(out, *value[index].second);
            }
            out->push_back('}');
        }
    },
        node.Value);
}

// The argument type selects the variant alternative, which is why callers cast integers to exactly
// int64_t or uint64_t.
template <class T>
TNodePtr MakeNode(T value)
{
    auto node = std::make_shared<TNode>();
    node->Value = std::move(value);
    return node;
}

inline std::string RandomWord(std::mt19937_64& rng, size_t minLength, size_t maxLength)
{
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ ";
    // Both bounds are inclusive and minLength must not exceed maxLength: for 8 and 200 the
    // remainder is 0 to 192, giving 8 to 200.
    size_t length = minLength + rng() % (maxLength - minLength + 1);
    std::string word;
    for (size_t index = 0; index < length; ++index) {
        // Subtracting one leaves out the array's terminating null, so 64 characters can be drawn,
        // none of which needs escaping.
        word.push_back(Alphabet[rng() % (sizeof(Alphabet) - 1)]);
    }
    return word;
}

// The makers compare this with their own running estimate, not with encoded bytes, so the real
// sizes only come near it and differ by format.
inline constexpr size_t TargetSize = 1 << 20;

// Rows of numbers: {"id"=..;"values"=[ints];"ratio"=double;"count"=uint}.
inline TNodePtr MakeNumbersTree(std::mt19937_64& rng)
{
    TList rows;
    size_t approximateSize = 0;
    while (approximateSize < TargetSize) {
        TList values;
        for (int index = 0; index < 16; ++index) {
            // The remainder is 0 to 2000000, so values run from -1000000 to 1000000. The cast to
            // signed comes before the subtraction, which would otherwise wrap.
            int64_t value = static_cast<int64_t>(rng() % 2000001) - 1000000;
            values.push_back(MakeNode(value));
        }
        TMap row;
        // Read before the row is appended, so the id equals the row's index.
        row.emplace_back("id", MakeNode(static_cast<int64_t>(rows.size())));
        row.emplace_back("values", MakeNode(std::move(values)));
        row.emplace_back("ratio", MakeNode(static_cast<double>(rng() % 1000000) / 997.0));
        // The shift clears the top bit, so the value would also fit a signed 64-bit integer.
        row.emplace_back("count", MakeNode(static_cast<uint64_t>(rng() >> 1)));
        rows.push_back(MakeNode(std::move(row)));
        // A flat estimate per row, which makes the row count fixed: 5826 rows are the first to
        // reach 1048576.
        approximateSize += 180;
    }
    return MakeNode(std::move(rows));
}

// A list of strings of 8 to 200 bytes, a few with escapes.
inline TNodePtr MakeStringsTree(std::mt19937_64& rng)
{
    TList items;
    size_t approximateSize = 0;
    while (approximateSize < TargetSize) {
        auto word = RandomWord(rng, 8, 200);
        if (rng() % 16 == 0) {
            word += "\"quoted\"\n";
        }
        // The size must be taken before the move below, which leaves the word unspecified. The 3
        // allows for two quotes and a separator.
        approximateSize += word.size() + 3;
        items.push_back(MakeNode(std::move(word)));
    }
    return MakeNode(std::move(items));
}

// Depth counts down to the leaves: called with 4, it makes four levels of four entries and then
// 256 leaf maps of eight scalars, 2048 in all. The size estimate accumulates through the pointer
// across the whole recursion.
inline TNodePtr MakeNestedMap(std::mt19937_64& rng, int depth, size_t* approximateSize)
{
    TMap map;
    int width = depth == 0 ? 8 : 4;
    for (int index = 0; index < width; ++index) {
        auto key = RandomWord(rng, 3, 12);
        *approximateSize += key.size() + 4;
        if (depth == 0) {
            switch (rng() % 4) {
                case 0: map.emplace_back(key, MakeNode(static_cast<int64_t>(rng() % 100000))); break;
                case 1: map.emplace_back(key, MakeNode(RandomWord(rng, 4, 16))); break;
                case 2: map.emplace_back(key, MakeNode(rng() % 2 == 0)); break;
                default: map.emplace_back(key, MakeNode(std::monostate())); break;
            }
            *approximateSize += 8;
        } else {
            map.emplace_back(key, MakeNestedMap(rng, depth - 1, approximateSize));
        }
    }
    return MakeNode(std::move(map));
}

// A list of maps nested five deep with short keys.
inline TNodePtr MakeNestedTree(std::mt19937_64& rng)
{
    TList items;
    size_t approximateSize = 0;
    while (approximateSize < TargetSize) {
        // The limit is tested only between items, so the last one may overshoot it by a whole
        // subtree.
        items.push_back(MakeNestedMap(rng, 4, &approximateSize));
    }
    return MakeNode(std::move(items));
}

inline TDocument MakeDocument(std::string name, TNodePtr root)
{
    TDocument document;
    document.Name = std::move(name);
    document.Root = std::move(root);
    // The writers read document.Root because the root parameter has been moved from.
    WriteJson(&document.Json, *document.Root);
    WriteKsonText(&document.KsonText, *document.Root);
    WriteKsonBinary(&document.KsonBinary, *document.Root);
    return document;
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

//! The benchmark documents: "numbers", "strings", "nested".
inline const std::vector<TDocument>& GetBenchDocuments()
{
    // A function-local static is initialized once, even when threads race for the first call, and
    // the returned reference stays valid until program exit.
    static const std::vector<TDocument> documents = [] {
        std::mt19937_64 rng(20261216);
        std::vector<TDocument> result;
        // The order fixes the indices benchmarks pass in, and also which part of the random
        // sequence each tree receives.
        result.push_back(NDetail::MakeDocument("numbers", NDetail::MakeNumbersTree(rng)));
        result.push_back(NDetail::MakeDocument("strings", NDetail::MakeStringsTree(rng)));
        result.push_back(NDetail::MakeDocument("nested", NDetail::MakeNestedTree(rng)));
        return result;
    }();
    return documents;
}

// Index 0 is numbers, 1 strings and 2 nested; at() throws for anything beyond. The first call also
// builds all the documents, so benchmarks fetch theirs before the timed loop.
inline const TDocument& GetBenchDocument(size_t index)
{
    return GetBenchDocuments().at(index);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NKsonBench
