// Resource packer: turns a manifest of resource keys into one compressed blob
// per group, an assembler file that pulls the blob into the executable with
// .incbin, and a C++ table of the keys (with their hashes) that the resource
// store registers in one call before main (library/cpp/resource/group.h).
//
// Manifest: one entry per line, fields separated by TAB:
//   F<TAB>key<TAB>path   the value is the content of the file at path
//   S<TAB>key<TAB>text   the value is the text itself (no TAB or line feed)
//   f, s                 the same, stored without compression
//   H<TAB>key<TAB>       the value of key (an entry of the manifest) goes to the
//                        front of the blob, in the order of the H entries: the
//                        values every start reads lie together on a few pages
//                        instead of one page (and the pages the kernel maps
//                        around it) apiece
// Each value is stored in the resource store's blob form: an 8-byte
// little-endian length of the value followed by one zstd frame (an empty value
// is the length 0 alone). Values read on every start or import (compiled code,
// shared objects) are better stored as frames of raw blocks: decoding them is
// a copy. Identical blobs are stored once.
//
// Usage: k_res_pack --manifest FILE --name GROUP --out-dir DIR [--level N] [--jobs N]
// Writes DIR/GROUP.blob, DIR/GROUP.S and DIR/GROUP.cpp.

#include <library/cpp/resource/key_hash.h>

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct TEntry
{
    std::string Key;
    bool FromFile = false;
    bool Raw = false;
    std::string Source; // path or inline text
    std::string Blob; // compressed form
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + tmp);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename " + tmp);
    }
}

std::string Compress(const std::string& value, int level, ZSTD_CCtx* ctx)
{
    std::string blob(8, '\0');
    uint64_t len = value.size();
    for (int i = 0; i < 8; ++i) {
        blob[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    }
    if (value.empty()) {
        return blob;
    }
    size_t bound = ZSTD_compressBound(value.size());
    blob.resize(8 + bound);
    size_t n = ZSTD_compressCCtx(ctx, blob.data() + 8, bound, value.data(), value.size(), level);
    if (ZSTD_isError(n)) {
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
    }
    blob.resize(8 + n);
    return blob;
}

void PutLE(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// One zstd frame of raw blocks: magic, a single-segment header with the
// 8-byte content size, then blocks of at most 128 KiB, the last one flagged.
std::string RawFrame(const std::string& value)
{
    std::string blob;
    PutLE(blob, value.size(), 8);
    if (value.empty()) {
        return blob;
    }
    PutLE(blob, 0xFD2FB528u, 4);
    blob += static_cast<char>(0xE0); // content size: 8 bytes; single segment
    PutLE(blob, value.size(), 8);
    const size_t maxBlock = 128 * 1024;
    for (size_t pos = 0; pos < value.size(); pos += maxBlock) {
        const size_t size = std::min(maxBlock, value.size() - pos);
        const bool last = pos + size == value.size();
        PutLE(blob, (static_cast<uint64_t>(size) << 3) | (last ? 1u : 0u), 3); // block type 0: raw
        blob.append(value, pos, size);
    }
    return blob;
}

std::string CIdent(const std::string& name)
{
    std::string out;
    for (char c : name) {
        out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    }
    return out;
}

std::vector<TEntry> ReadManifest(const std::string& path, std::vector<std::string>* first)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read manifest " + path);
    }
    std::vector<TEntry> entries;
    std::string line;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty()) {
            continue;
        }
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        const char kind = line[0];
        if (t2 == std::string::npos || t1 != 1 || std::string("FSfsH").find(kind) == std::string::npos) {
            throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": malformed entry");
        }
        if (kind == 'H') {
            first->push_back(line.substr(t1 + 1, t2 - t1 - 1));
            continue;
        }
        TEntry e;
        e.FromFile = kind == 'F' || kind == 'f';
        e.Raw = kind == 'f' || kind == 's';
        e.Key = line.substr(t1 + 1, t2 - t1 - 1);
        e.Source = line.substr(t2 + 1);
        entries.push_back(std::move(e));
    }
    return entries;
}

} // namespace

int main(int argc, char** argv)
{
    std::string manifest, name, outDir;
    int level = 5;
    unsigned jobs = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "k_res_pack: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--manifest") {
            manifest = next();
        } else if (a == "--name") {
            name = next();
        } else if (a == "--out-dir") {
            outDir = next();
        } else if (a == "--level") {
            level = std::atoi(next().c_str());
        } else if (a == "--jobs") {
            jobs = std::max(1, std::atoi(next().c_str()));
        } else {
            std::cerr << "k_res_pack: unknown argument " << a << "\n";
            return 2;
        }
    }
    if (manifest.empty() || name.empty() || outDir.empty()) {
        std::cerr << "usage: k_res_pack --manifest FILE --name GROUP --out-dir DIR [--level N] [--jobs N]\n";
        return 2;
    }

    try {
        std::vector<std::string> first;
        std::vector<TEntry> entries = ReadManifest(manifest, &first);
        for (const auto& key : first) {
            if (std::none_of(entries.begin(), entries.end(), [&](const TEntry& e) { return e.Key == key; })) {
                throw std::runtime_error("value placed first of a key with no entry: " + key);
            }
        }
        {
            // A key given twice must carry the same value: the store would end the process otherwise.
            std::unordered_map<std::string, size_t> seen;
            for (size_t i = 0; i < entries.size(); ++i) {
                auto [it, fresh] = seen.emplace(entries[i].Key, i);
                if (!fresh && (entries[it->second].FromFile != entries[i].FromFile || entries[it->second].Raw != entries[i].Raw || entries[it->second].Source != entries[i].Source)) {
                    throw std::runtime_error("key given twice with different values: " + entries[i].Key);
                }
            }
        }

        std::atomic<size_t> nextIdx{0};
        std::vector<std::string> errors(jobs);
        std::vector<std::thread> pool;
        for (unsigned j = 0; j < jobs; ++j) {
            pool.emplace_back([&, j] {
                ZSTD_CCtx* ctx = ZSTD_createCCtx();
                try {
                    for (size_t i; (i = nextIdx++) < entries.size();) {
                        TEntry& e = entries[i];
                        std::string value = e.FromFile ? ReadFile(e.Source) : e.Source;
                        e.Blob = e.Raw ? RawFrame(value) : Compress(value, level, ctx);
                        if (e.Raw && !value.empty()) {
                            // The frame must decode to the value with any zstd decoder.
                            std::string check(value.size(), '\0');
                            size_t n = ZSTD_decompress(check.data(), check.size(), e.Blob.data() + 8, e.Blob.size() - 8);
                            if (ZSTD_isError(n) || n != value.size() || check != value) {
                                throw std::runtime_error("raw frame does not decode: " + e.Key);
                            }
                        }
                    }
                } catch (const std::exception& ex) {
                    errors[j] = ex.what();
                    nextIdx = entries.size();
                }
                ZSTD_freeCCtx(ctx);
            });
        }
        for (auto& t : pool) {
            t.join();
        }
        for (const auto& err : errors) {
            if (!err.empty()) {
                throw std::runtime_error(err);
            }
        }

        // Layout of the blob: the values (deduplicated), then the keys. The two
        // parts go to different sections: registration before main reads every
        // key and every table entry of every group, so the keys and the tables
        // of all groups are gathered into two sections of their own (kres_keys,
        // kres_index) and start-up touches those few pages instead of the pages
        // beside each group's keys and table. The values go to a third section
        // (kres_values), away from the program's own read-only data: with them in
        // .rodata the linker puts each group's values between the constants of
        // the units beside it, and the strings and tables every start reads come
        // apart into many pages, and the pages the kernel maps around each.
        // The values placed first (H entries) lead, in the order of the H entries;
        // the rest follow in the order of their entries.
        std::unordered_map<std::string, size_t> rank;
        for (size_t i = 0; i < first.size(); ++i) {
            rank.emplace(first[i], i);
        }
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        auto rankOf = [&](size_t i) {
            auto it = rank.find(entries[i].Key);
            return it == rank.end() ? first.size() : it->second;
        };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rankOf(a) < rankOf(b); });
        std::string blob;
        std::map<std::string, uint64_t> valueOffsets;
        std::vector<std::pair<uint64_t, uint64_t>> values(entries.size());
        for (size_t i : order) {
            auto [it, fresh] = valueOffsets.emplace(entries[i].Blob, blob.size());
            if (fresh) {
                blob += entries[i].Blob;
            }
            values[i] = {it->second, entries[i].Blob.size()};
        }
        const size_t valuesSize = blob.size();
        // The keys in the same order: a look-up reads the key it finds, so the keys of
        // the values placed first lead as well.
        std::vector<std::pair<uint64_t, uint64_t>> keys(entries.size());
        for (size_t i : order) {
            keys[i] = {blob.size() - valuesSize, entries[i].Key.size()};
            blob += entries[i].Key;
        }

        // The table holds 32-bit offsets and sizes (a blob is shorter than 4 GiB) and
        // the key's hash: 20 bytes per resource, all read before main.
        if (blob.size() > UINT32_MAX) {
            throw std::runtime_error("group " + name + " is 4 GiB or more");
        }

        const std::string ident = CIdent(name);
        const std::string blobPath = outDir + "/" + name + ".blob";
        WriteFile(blobPath, blob);

        std::ostringstream s;
        s << "# Generated by k_res_pack: resource group " << name << ".\n";
        // One symbol over bytes [skip, skip + size) of the blob file.
        auto part = [&](const std::string& section, const std::string& symbol, size_t skip, size_t size) {
            s << "    .section " << section << ",\"a\",@progbits\n"
              << "    .balign 16\n"
              << "    .globl " << symbol << "\n"
              << "    .hidden " << symbol << "\n"
              << "    .type " << symbol << ",@object\n"
              << symbol << ":\n";
            if (size > 0) { // a count of 0 would mean the rest of the file
                s << "    .incbin \"" << blobPath << "\", " << skip << ", " << size << "\n";
            }
            s << "    .size " << symbol << ", " << size << "\n";
        };
        part("kres_values", "KResBlob_" + ident, 0, valuesSize);
        part("kres_keys", "KResKeys_" + ident, valuesSize, blob.size() - valuesSize);
        s << "    .section .note.GNU-stack,\"\",@progbits\n";
        WriteFile(outDir + "/" + name + ".S", s.str());

        std::ostringstream c;
        c << "// Generated by k_res_pack: registers the resources of group " << name << ".\n"
          << "#include <library/cpp/resource/group.h>\n\n"
          << "extern \"C\" const char KResBlob_" << ident << "[];\n"
          << "extern \"C\" const char KResKeys_" << ident << "[];\n\n"
          << "namespace {\n\n";
        if (!entries.empty()) {
            c << "[[gnu::section(\"kres_index\")]] const NResource::TGroupEntry Entries[] = {\n";
            for (size_t i = 0; i < entries.size(); ++i) {
                c << "    {" << keys[i].first << "u, " << keys[i].second << "u, " << values[i].first << "u, "
                  << values[i].second << "u, " << NResource::KeyHash(entries[i].Key.data(), entries[i].Key.size())
                  << "u},\n";
            }
            c << "};\n\n"
              << "const NResource::TGroupRegistration Registration(Entries, " << entries.size() << ", KResKeys_" << ident
              << ", KResBlob_" << ident << ");\n\n";
        }
        c << "}  // namespace\n";
        WriteFile(outDir + "/" + name + ".cpp", c.str());
    } catch (const std::exception& ex) {
        std::cerr << "k_res_pack: " << ex.what() << "\n";
        return 1;
    }
    return 0;
}
