#include "stack_trace.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include <util/system/exe_symbols.h>

// The C++ runtime's demangler that hands its text to a callback piece by piece and takes
// its working storage from the stack: 0 on success. __cxa_demangle builds its result on
// the heap, which a crash handler must not touch. The runtime's shared library keeps this
// one to itself; the build takes its object from GCC's static support library
// (zr/zr/core/misc/CMakeLists.txt).
extern "C" int __gcclibcxx_demangle_callback(
    const char* mangledName,
    void (*callback)(const char* piece, size_t length, void* opaque),
    void* opaque);

namespace NZR {

namespace NLibunwind {

namespace {

thread_local bool AlreadyUnwinding;

} // namespace

K_NO_INLINE int GetStackTrace(void** frames, int maxFrames, int skipFrames)
{
    // This routine's own frame is dropped too.
    ++skipFrames;

    if (AlreadyUnwinding) {
        return 0;
    }
    AlreadyUnwinding = true;

    unw_context_t context;
    if (unw_getcontext(&context) != 0) {
        fprintf(stderr, "unw_getcontext failed; terminating\n");
        abort();
    }

    unw_cursor_t cursor;
    if (unw_init_local(&cursor, &context) != 0) {
        fprintf(stderr, "unw_init_local failed; terminating\n");
        abort();
    }

    int count = 0;
    while (count < maxFrames) {
        unw_word_t pc = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &pc) < 0) {
            break;
        }
        if (skipFrames > 0) {
            --skipFrames;
        } else {
            frames[count++] = reinterpret_cast<void*>(pc);
        }
        if (unw_step(&cursor) <= 0) {
            break;
        }
    }

    AlreadyUnwinding = false;
    return count;
}

} // namespace NLibunwind

namespace NDetail {

namespace {

// Text the demangler may hand over for one name. It prints a substitution in full
// wherever the name refers to it, so that each reference to the one before can double the
// text: 400 bytes of name stand for 2^40 characters, work without end for a crash report.
// Past this much it is stopped, and the name is given as it stands, as one it cannot read.
constexpr size_t MaxDemangledLength = 64 * 1024;

// A pack expansion (a type's "Dp", an expression's "sp") and the size of a pack ("sZ")
// make the demangler search what they hold for the pack before it prints a character of
// it, through every reference to a substitution, so that no bound on the text handed over
// stops that search: 200 bytes of name make it 2^28 steps long, 300 bytes 2^40. Such a
// name is read first with each of them as a qualified type ("rK") or a negation ("ng"),
// of the same length, so that every other part of it reads alike: that reading prints the
// whole of what they hold instead, which the bound does stop. Names up to this long are
// read so.
constexpr size_t MaxProbedNameLength = 8 * 1024;
// A name with a pack expansion that the first reading cannot take (its pack is empty, or
// the name is longer) is read whole only when its length doubled for each of its
// references stays within this many steps, which bounds that search: an empty pack stops
// the first reading at its first use, which may be printed before what the search walks
// through first.
constexpr size_t MaxUnprobedSearch = 1 << 22;

enum class EDemangled
{
    Whole,
    Failed,
    TooLong,
};

struct TDemangling
{
    TBaseFormatter* Formatter = nullptr; // none: the text is counted alone
    size_t HandedOver = 0;
    jmp_buf Stop;
};

void AppendDemangled(const char* piece, size_t length, void* opaque)
{
    auto* demangling = static_cast<TDemangling*>(opaque);
    demangling->HandedOver += length;
    if (demangling->HandedOver > MaxDemangledLength) {
        // The demangler holds nothing but its own frames on the stack: no lock, no heap.
        std::longjmp(demangling->Stop, 1);
    }
    if (demangling->Formatter) {
        demangling->Formatter->AppendString(TStringBuf(piece, length));
    }
}

EDemangled RunDemangler(const char* name, TBaseFormatter* formatter)
{
    TDemangling demangling;
    demangling.Formatter = formatter;
    if (setjmp(demangling.Stop) != 0) {
        return EDemangled::TooLong;
    }
    return __gcclibcxx_demangle_callback(name, &AppendDemangled, &demangling) == 0 ? EDemangled::Whole
                                                                                   : EDemangled::Failed;
}

bool IsPackExpansionAt(const char* text)
{
    return (text[0] == 'D' && text[1] == 'p') || (text[0] == 's' && (text[1] == 'p' || text[1] == 'Z'));
}

// Substitutions and template parameters the name refers to ("S_", "S1A_", "T0_"), and
// whatever else reads alike: counted high, never low.
int CountReferences(const char* name)
{
    int references = 0;
    for (const char* at = name; *at; ++at) {
        if (*at != 'S' && *at != 'T') {
            continue;
        }
        const char* end = at + 1;
        while ((*end >= '0' && *end <= '9') || (*end >= 'A' && *end <= 'Z')) {
            ++end;
        }
        references += *end == '_';
    }
    return references;
}

// Whether the demangler's work on `name` stays within the bound on its text.
bool IsBounded(const char* name)
{
    bool expands = false;
    size_t length = 0;
    for (; name[length]; ++length) {
        expands = expands || IsPackExpansionAt(name + length);
    }
    if (!expands) {
        return true;
    }
    EDemangled probed = EDemangled::Failed;
    if (length < MaxProbedNameLength) {
        char probe[MaxProbedNameLength];
        for (size_t at = 0; at <= length; ++at) {
            probe[at] = name[at];
        }
        for (size_t at = 0; at + 1 < length; ++at) {
            if (IsPackExpansionAt(probe + at)) {
                probe[at] = probe[at] == 'D' ? 'r' : 'n';
                probe[at + 1] = probe[at] == 'r' ? 'K' : 'g';
                ++at;
            }
        }
        probed = RunDemangler(probe, nullptr);
    }
    if (probed != EDemangled::Failed) {
        return probed == EDemangled::Whole;
    }
    size_t search = length;
    for (int references = CountReferences(name); references > 0 && search <= MaxUnprobedSearch; --references) {
        search *= 2;
    }
    return search <= MaxUnprobedSearch;
}

// Whether the demangler read `name` whole, its text within MaxDemangledLength appended to
// `formatter`.
bool Demangle(const char* name, TBaseFormatter* formatter)
{
    return IsBounded(name) && RunDemangler(name, formatter) == EDemangled::Whole;
}

} // namespace

int GetSymbolInfo(void* pc, char* buffer, int length)
{
    TBaseFormatter formatter(buffer, length);

    Dl_info info;
    if (::dladdr(pc, &info) == 0) {
        return 0;
    }

    // Functions the executable does not export are named from its own symbol table.
    NPrivate::TExeSymbol symbol;
    if (info.dli_sname && info.dli_saddr) {
        symbol.Name = info.dli_sname;
        symbol.Start = info.dli_saddr;
    } else if (!NPrivate::FindExeSymbol(pc, symbol)) {
        symbol.Name = nullptr;
    }

    if (symbol.Name) {
        formatter.AppendString("<");
        // Written after what is there, and kept only when the demangler succeeds: it may
        // fail after it has handed over some of the text.
        TBaseFormatter demangled(formatter.GetCursor(), formatter.GetBytesRemaining());
        if (symbol.Name[0] == '_' && symbol.Name[1] == 'Z' && Demangle(symbol.Name, &demangled)) {
            formatter.Advance(demangled.GetBytesWritten());
        } else {
            formatter.AppendString(symbol.Name);
        }
        formatter.AppendString("+");
        formatter.AppendNumber(
            reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(symbol.Start));
        formatter.AppendString(">");
        formatter.AppendString(" ");
    }

    if (info.dli_fname && info.dli_fbase) {
        formatter.AppendString("(");
        formatter.AppendString(info.dli_fname);
        formatter.AppendString("+");
        formatter.AppendNumber(
            reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase));
        formatter.AppendString(")");
    }

    return formatter.GetBytesWritten();
}

void DumpStackFrameInfo(TBaseFormatter* formatter, void* pc)
{
    formatter->AppendString("@ ");
    formatter->AppendNumberAsHexWithPadding(reinterpret_cast<uintptr_t>(pc), 14);
    formatter->AppendString(" ");
    // The description is of the byte before the return address, inside the call.
    int written = GetSymbolInfo(
        reinterpret_cast<char*>(pc) - 1,
        formatter->GetCursor(),
        formatter->GetBytesRemaining());
    formatter->Advance(written);
    formatter->AppendString("\n");
}

} // namespace NDetail

} // namespace NZR
