/*
 * Maps the running executable's file and answers address-to-function questions from its section
 * symbol table. FindExeSymbol asks GetTable for the shared table; the first caller to win the
 * atomic State runs MapTable and ReadTable, which check the file's bounds, work out the load bias
 * and build a sorted index. Later look-ups only read: they subtract the bias from the address and
 * search the index. Both mappings stay in place once the table is Ready, because the results point
 * into them.
 */
#include "exe_symbols.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(void*) == 8, "the table is read as 64-bit ELF");

namespace {

// Pointers into the mapped file plus the separately mapped Order. Valid only while State is Ready;
// a failed read may leave some fields set.
struct TTable
{
    const Elf64_Sym* Symbols = nullptr;
    const char* Names = nullptr;
    size_t NamesSize = 0;
    const uint32_t* Order = nullptr; // indices of the function symbols, by start address
    size_t Count = 0;
    uintptr_t Bias = 0; // run-time address minus the address in the file
};

// NotRead goes to Reading, then to Ready or Missing. The last two are final, so a failed read is
// not tried again.
enum EState : int
{
    NotRead,
    Reading,
    Ready,
    Missing,
};

std::atomic<int> State{NotRead};
TTable Table;

// Subtracting instead of adding keeps huge values from wrapping round. In a 100-byte file, offset
// 90 with size 10 passes and size 11 fails.
bool InFile(uint64_t offset, uint64_t size, uint64_t fileSize) noexcept
{
    return offset <= fileSize && size <= fileSize - offset;
}

// Undefined symbols live in other modules, absolute ones do not move with the bias, and one of
// size zero can hold no address.
bool IsFunction(const Elf64_Sym& sym) noexcept
{
    return ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF && sym.st_shndx != SHN_ABS &&
        sym.st_size > 0;
}

// The load bias from where the loader put the program headers.
bool FindBias(const char* base, const Elf64_Ehdr& header, uint64_t fileSize, uintptr_t& bias) noexcept
{
    const uintptr_t loadedHeaders = getauxval(AT_PHDR);
    if (!loadedHeaders || header.e_phentsize != sizeof(Elf64_Phdr) ||
        !InFile(header.e_phoff, uint64_t(header.e_phnum) * sizeof(Elf64_Phdr), fileSize)) {
        return false;
    }
    const auto* headers = reinterpret_cast<const Elf64_Phdr*>(base + header.e_phoff);
    for (size_t i = 0; i < header.e_phnum; ++i) {
        // PT_PHDR gives the headers' own address in the file's terms. Headers loaded at
        // 0x555555554040 with p_vaddr 0x40 give bias 0x555555554000; a fixed-address executable
        // gives 0.
        if (headers[i].p_type == PT_PHDR) {
            bias = loadedHeaders - headers[i].p_vaddr;
            return true;
        }
    }
    // Without PT_PHDR, the segment whose file bytes include the header table gives that address:
    // p_vaddr 0x400000, p_offset 0 and e_phoff 0x40 make 0x400040.
    for (size_t i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr& h = headers[i];
        if (h.p_type == PT_LOAD && h.p_offset <= header.e_phoff && header.e_phoff - h.p_offset < h.p_filesz) {
            bias = loadedHeaders - (h.p_vaddr + (header.e_phoff - h.p_offset));
            return true;
        }
    }
    return false;
}

bool ReadTable(const char* base, uint64_t fileSize, TTable& table) noexcept
{
    if (fileSize < sizeof(Elf64_Ehdr)) {
        return false;
    }
    const auto& header = *reinterpret_cast<const Elf64_Ehdr*>(base);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) ||
        !InFile(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr), fileSize)) {
        return false;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header.e_shoff);
    const Elf64_Shdr* symtab = nullptr;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        if (sections[i].sh_type == SHT_SYMTAB) {
            symtab = &sections[i];
            break;
        }
    }
    if (!symtab || symtab->sh_link >= header.e_shnum || symtab->sh_entsize != sizeof(Elf64_Sym) ||
        !InFile(symtab->sh_offset, symtab->sh_size, fileSize)) {
        return false;
    }
    const Elf64_Shdr& strtab = sections[symtab->sh_link];
    // The closing zero byte ensures that a name starting inside the string table also ends inside
    // it, so st_name needs only a check against NamesSize.
    if (strtab.sh_type != SHT_STRTAB || strtab.sh_size == 0 || !InFile(strtab.sh_offset, strtab.sh_size, fileSize) ||
        base[strtab.sh_offset + strtab.sh_size - 1] != '\0') {
        return false;
    }
    if (!FindBias(base, header, fileSize, table.Bias)) {
        return false;
    }
    table.Symbols = reinterpret_cast<const Elf64_Sym*>(base + symtab->sh_offset);
    table.Names = base + strtab.sh_offset;
    table.NamesSize = strtab.sh_size;
    const size_t total = symtab->sh_size / sizeof(Elf64_Sym);
    // Order stores symbol indices as uint32_t.
    if (total > UINT32_MAX) {
        return false;
    }

    // Counting first gives the exact size for the mapping. The filling loop must use the same
    // condition, or it could write past the end.
    size_t count = 0;
    for (size_t i = 0; i < total; ++i) {
        count += IsFunction(table.Symbols[i]) && table.Symbols[i].st_name < table.NamesSize;
    }
    if (count == 0) {
        return false;
    }
    void* order = mmap(nullptr, count * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (order == MAP_FAILED) {
        return false;
    }
    auto* indices = static_cast<uint32_t*>(order);
    size_t n = 0;
    for (size_t i = 0; i < total; ++i) {
        if (IsFunction(table.Symbols[i]) && table.Symbols[i].st_name < table.NamesSize) {
            indices[n++] = static_cast<uint32_t>(i);
        }
    }
    const Elf64_Sym* symbols = table.Symbols;
    // Among symbols at one address (aliases) the first in the table comes first.
    std::sort(indices, indices + n, [symbols](uint32_t a, uint32_t b) {
        return symbols[a].st_value != symbols[b].st_value ? symbols[a].st_value < symbols[b].st_value : a < b;
    });
    mprotect(order, count * sizeof(uint32_t), PROT_READ);
    table.Order = indices;
    table.Count = n;
    return true;
}

bool MapTable(TTable& table) noexcept
{
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    void* base = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        base = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    // The mapping outlives the descriptor.
    close(fd);
    if (base == MAP_FAILED) {
        return false;
    }
    if (!ReadTable(static_cast<const char*>(base), st.st_size, table)) {
        munmap(base, st.st_size);
        return false;
    }
    return true;
}

const TTable* GetTable() noexcept
{
    int state = State.load(std::memory_order_acquire);
    // Only the thread that moves NotRead to Reading fills Table. A loser gets the current value in
    // state and does not wait: in a signal handler that interrupted the reader, waiting would
    // never end.
    if (state == NotRead && State.compare_exchange_strong(state, Reading, std::memory_order_acquire)) {
        state = MapTable(Table) ? Ready : Missing;
        // The release store pairs with the acquire load, so whoever sees Ready also sees the
        // filled Table.
        State.store(state, std::memory_order_release);
    }
    return state == Ready ? &Table : nullptr;
}

} // namespace

namespace NPrivate {

bool FindExeSymbol(const void* address, TExeSymbol& symbol) noexcept
{
    const TTable* table = GetTable();
    if (!table) {
        return false;
    }
    const uintptr_t target = reinterpret_cast<uintptr_t>(address) - table->Bias;
    // The last function starting at or before the address.
    const uint32_t* end = table->Order + table->Count;
    // With starts 0x1000 and 0x1040, target 0x1044 yields the end and the step back lands on
    // 0x1040. A target below 0x1000 yields the beginning, so there is no function.
    const uint32_t* it = std::upper_bound(table->Order, end, target, [table](uintptr_t value, uint32_t index) {
        return value < table->Symbols[index].st_value;
    });
    if (it == table->Order) {
        return false;
    }
    const Elf64_Sym& sym = table->Symbols[*--it];
    // The gap after a function belongs to nobody: start 0x1000 with size 0x20 covers up to 0x101f.
    // This also rejects an address below the bias, whose subtraction wrapped to a huge target.
    if (target - sym.st_value >= sym.st_size) {
        return false;
    }
    // The first alias at that address.
    while (it != table->Order && table->Symbols[it[-1]].st_value == sym.st_value) {
        --it;
    }
    const Elf64_Sym& first = table->Symbols[*it];
    symbol.Name = table->Names + first.st_name;
    symbol.Start = reinterpret_cast<void*>(first.st_value + table->Bias);
    return true;
}

} // namespace NPrivate
