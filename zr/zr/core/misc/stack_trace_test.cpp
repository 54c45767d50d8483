/*
 * Checks stack traces at three levels: the numbered lines that DumpStackTrace and FormatStackTrace
 * pass to a callback, the text GetSymbolInfo writes for one address, and the raw captures of
 * GetStackTrace, also when one interrupts another. Functions kept out of line collect a trace from
 * a known place, and IsWellFormedLine checks the shape of its lines. Demangled names are compared
 * with those of abi::__cxa_demangle, partly for functions given extreme mangled names through asm
 * labels. The image name is compared too, so the binary must be called zr_zr_core_misc_test.
 */
#include <zr/zr/core/misc/stack_trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cxxabi.h>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/time.h>

namespace NZR {
namespace NStackTraceTest {

// Named (not file-local) so that the dynamic loader can name their frames.
K_NO_INLINE void CollectTraceForTest(std::vector<std::string>* lines)
{
    DumpStackTrace([&](TStringBuf line) {
        lines->emplace_back(line.data(), line.size());
    });
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void RecurseForTest(int depth, std::vector<std::string>* lines)
{
    if (depth == 0) {
        CollectTraceForTest(lines);
    } else {
        RecurseForTest(depth - 1, lines);
    }
    // Keeps the call from becoming a tail call.
    asm volatile("" ::
                     : "memory");
}

std::vector<std::string> CollectTrace()
{
    std::vector<std::string> lines;
    CollectTraceForTest(&lines);
    return lines;
}

std::vector<std::string> Recurse(int depth)
{
    std::vector<std::string> lines;
    RecurseForTest(depth, &lines);
    return lines;
}

} // namespace NStackTraceTest

namespace {

// File-local: only the executable's own symbol table names it.
K_NO_INLINE void CollectFromFileLocalFunction(std::vector<std::string>* lines)
{
    DumpStackTrace([&](TStringBuf line) {
        lines->emplace_back(line.data(), line.size());
    });
    asm volatile("" ::
                     : "memory");
}

} // namespace

namespace {

using namespace NStackTraceTest;

// Checks " N. @ <address right-aligned in 14> [<symbol+offset> ][(image+offset)]\n".
bool IsWellFormedLine(const std::string& line, size_t number)
{
    auto prefix = (number < 10 ? " " : "") + std::to_string(number) + ". @ ";
    // The 16 are the address field of 14, one space and the newline. Checking the size first keeps
    // the fixed positions read below within the line.
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 16 || line.back() != '\n') {
        return false;
    }
    auto address = line.substr(prefix.size(), 14);
    // Padding may stand only in front: from 0x to the end of the field no space is accepted, so a
    // left-aligned address fails.
    auto start = address.find_first_not_of(' ');
    if (start == std::string::npos || address.compare(start, 2, "0x") != 0 ||
        address.find_first_not_of("0123456789abcdef", start + 2) != std::string::npos) {
        return false;
    }
    auto rest = line.substr(prefix.size() + 14);
    if (rest[0] != ' ') {
        return false;
    }
    rest = rest.substr(1, rest.size() - 2);
    if (!rest.empty() && rest[0] == '<') {
        // The last "> " is the closing one, as a name may hold others: in "<f(std::vector<int>
        // const&)+0> (bin+5)" the first ends the template argument.
        auto close = rest.rfind("> ");
        if (close == std::string::npos || rest.rfind('+', close) == std::string::npos) {
            return false;
        }
        rest = rest.substr(close + 2);
    }
    if (!rest.empty()) {
        return rest.front() == '(' && rest.back() == ')' && rest.find('+') != std::string::npos;
    }
    return true;
}

TEST(TStackTraceTest, LineFormat)
{
    auto lines = CollectTrace();
    ASSERT_GE(lines.size(), 3u);
    for (size_t index = 0; index < lines.size(); ++index) {
        EXPECT_TRUE(IsWellFormedLine(lines[index], index + 1)) << lines[index];
    }
    // The first frame is the routine that asked for the trace.
    EXPECT_NE(lines[0].find("<NZR::NStackTraceTest::CollectTraceForTest("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("zr_zr_core_misc_test+"), std::string::npos) << lines[0];
}

TEST(TStackTraceTest, NamesFunctionsTheLoaderDoesNotExport)
{
    Dl_info info{};
    // dladdr succeeds when a loaded image contains the address, and leaves dli_sname null when it
    // finds no symbol there. With a name here, the loader alone could supply it.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&CollectFromFileLocalFunction), &info), 0);
    ASSERT_EQ(info.dli_sname, nullptr) << "the function is exported: the test shows nothing";

    std::vector<std::string> lines;
    CollectFromFileLocalFunction(&lines);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(IsWellFormedLine(lines[0], 1)) << lines[0];
    EXPECT_NE(lines[0].find("<NZR::(anonymous namespace)::CollectFromFileLocalFunction(std::vector<"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("zr_zr_core_misc_test+"), std::string::npos) << lines[0];
}

TEST(TStackTraceTest, NumbersAndDepthLimit)
{
    // Depths 10 to 0 make 11 frames of RecurseForTest, behind the one of CollectTraceForTest at
    // lines[0]: at least 12.
    auto lines = Recurse(10);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[8].substr(0, 3), " 9.");
    EXPECT_EQ(lines[9].substr(0, 3), "10.");
    EXPECT_NE(lines[1].find("<NZR::NStackTraceTest::RecurseForTest(int, "), std::string::npos) << lines[1];

    // The 201 recursive frames exceed the limit. Lines are numbered from 1, so the two checks
    // together hold MaxStackTraceFrames at 99.
    auto deep = Recurse(200);
    EXPECT_EQ(deep.size(), static_cast<size_t>(MaxStackTraceFrames));
    EXPECT_EQ(deep.back().substr(0, 3), "99.");
}

// The names are those the runtime's heap-allocating demangler gives, for every frame of a
// real trace that the loader names (the test framework's, templates of many levels among
// them); a buffer too short for one cuts the text at its end.
TEST(TStackTraceTest, NamesAreDemangledAsTheRuntimeDemanglerGives)
{
    void* frames[MaxStackTraceFrames];
    int count = NLibunwind::GetStackTrace(frames, MaxStackTraceFrames, 0);
    int compared = 0;
    for (int index = 0; index < count; ++index) {
        // A return address points behind its call, which may already be the next function if the
        // call comes last; one byte back lies inside the call.
        auto* pc = static_cast<char*>(frames[index]) - 1;
        Dl_info info;
        if (::dladdr(pc, &info) == 0 || !info.dli_sname || !info.dli_saddr) {
            continue;
        }
        // The runtime demangler allocates its result, which the caller frees. For a name it
        // rejects it returns null and a nonzero status; the name itself is then expected, and
        // freeing null does nothing.
        int status = 0;
        char* reference = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string expected = "<" + std::string(status == 0 ? reference : info.dli_sname) + "+";
        ::free(reference);

        char buffer[4096];
        int written = NDetail::GetSymbolInfo(pc, buffer, sizeof(buffer));
        // Compares up to the plus sign only, leaving out the offset and image. The whole name has
        // to fit the 4096 characters for this to hold.
        EXPECT_EQ(std::string(buffer, written).substr(0, expected.size()), expected) << info.dli_sname;
        ++compared;

        // 1 has room for the opening bracket alone, 2 for one character of the name, and 17 fills
        // shortBuffer, whose size bounds the lengths that can be listed.
        for (int length : {1, 2, 17}) {
            char shortBuffer[17];
            int cut = NDetail::GetSymbolInfo(pc, shortBuffer, length);
            EXPECT_LE(cut, length);
            EXPECT_EQ(std::string(shortBuffer, cut), std::string(buffer, written).substr(0, cut)) << length;
        }
    }
    // Frames without a name are skipped, so without this check the test could pass having compared
    // none.
    EXPECT_GT(compared, 3);
}

// Functions named by mangled names whose substitutions each refer twice to the one
// before (f(pair<int, int>, pair<pair<int, int>, pair<int, int>>, ...)): the text doubles
// with each level, 33 KB at 10 levels, 500 MB at 24, 2^40 characters at 40 from 411 bytes.
#define K_DOUBLING_10 "_Z1fSt4pairIiiES_IS0_S0_ES_IS1_S1_ES_IS2_S2_ES_IS3_S3_ES_IS4_S4_ES_IS5_S5_ES_IS6_S6_ES_IS7_S7_ES_IS8_S8_E"
// S_ stands for std::pair and S0_ for pair<int, int>; each later S_I...E pairs the previous one
// with itself. The numbers are in base 36: S9_ is followed by SA_, and SZ_ by S10_.
#define K_DOUBLING_24 "_Z1fSt4pairIiiES_IS0_S0_ES_IS1_S1_ES_IS2_S2_ES_IS3_S3_ES_IS4_S4_ES_IS5_S5_ES_IS6_S6_ES_IS7_S7_ES_IS8_S8_ES_IS9_S9_ES_ISA_SA_ES_ISB_SB_ES_ISC_SC_ES_ISD_SD_ES_ISE_SE_ES_ISF_SF_ES_ISG_SG_ES_ISH_SH_ES_ISI_SI_ES_ISJ_SJ_ES_ISK_SK_ES_ISL_SL_ES_ISM_SM_E"
#define K_DOUBLING_40 "_Z1fSt4pairIiiES_IS0_S0_ES_IS1_S1_ES_IS2_S2_ES_IS3_S3_ES_IS4_S4_ES_IS5_S5_ES_IS6_S6_ES_IS7_S7_ES_IS8_S8_ES_IS9_S9_ES_ISA_SA_ES_ISB_SB_ES_ISC_SC_ES_ISD_SD_ES_ISE_SE_ES_ISF_SF_ES_ISG_SG_ES_ISH_SH_ES_ISI_SI_ES_ISJ_SJ_ES_ISK_SK_ES_ISL_SL_ES_ISM_SM_ES_ISN_SN_ES_ISO_SO_ES_ISP_SP_ES_ISQ_SQ_ES_ISR_SR_ES_ISS_SS_ES_IST_ST_ES_ISU_SU_ES_ISV_SV_ES_ISW_SW_ES_ISX_SX_ES_ISY_SY_ES_ISZ_SZ_ES_IS10_S10_ES_IS11_S11_ES_IS12_S12_E"

// The same doubling as the pattern of a pack expansion, which the demangler searches for
// its pack before it prints it; and a pack that is empty, behind a member pointer whose
// class the search walks first.
#define K_PACK_OF_10 "_Z1fDpSt4pairIS_IS_IS_IS_IS_IS_IS_IS_IS_IiiES0_ES1_ES2_ES3_ES4_ES5_ES6_ES7_ES8_E"
// The pairs open one within the other down to pair<int, int>, then each second argument refers to
// the pair just closed. Ten levels thus need S0_ to S8_.
#define K_PACK_OF_40 "_Z1fDpSt4pairIS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IiiES0_ES1_ES2_ES3_ES4_ES5_ES6_ES7_ES8_ES9_ESA_ESB_ESC_ESD_ESE_ESF_ESG_ESH_ESI_ESJ_ESK_ESL_ESM_ESN_ESO_ESP_ESQ_ESR_ESS_EST_ESU_ESV_ESW_ESX_ESY_ESZ_ES10_ES11_ES12_E"
#define K_EMPTY_PACK "_Z1gIJEEvDpT_"
// The size of a pack ("sZ") searches what it holds for the pack too, and prints a number.
#define K_PACK_SIZE_OF_40 "_Z1fIiEvPAsZstSt4pairIS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IS0_IiiES1_ES2_ES3_ES4_ES5_ES6_ES7_ES8_ES9_ESA_ESB_ESC_ESD_ESE_ESF_ESG_ESH_ESI_ESJ_ESK_ESL_ESM_ESN_ESO_ESP_ESQ_ESR_ESS_EST_ESU_ESV_ESW_ESX_ESY_ESZ_ES10_ES11_ES12_ES13_E_i"
// M takes a class, here the 40 nested pairs, and a member type, here the empty pack T_. The
// expansion comes to nothing, so a bound on the text's length alone would not stop the search.
#define K_EMPTY_PACK_BEHIND_40 "_Z1fIJEEvDpMSt4pairIS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IS_IiiES0_ES1_ES2_ES3_ES4_ES5_ES6_ES7_ES8_ES9_ESA_ESB_ESC_ESD_ESE_ESF_ESG_ESH_ESI_ESJ_ESK_ESL_ESM_ESN_ESO_ESP_ESQ_ESR_ESS_EST_ESU_ESV_ESW_ESX_ESY_ESZ_ES10_ES11_ES12_ET_"

// The asm label sets the symbol name as it stands, whatever the C++ signature. GCC takes a label
// on a declaration but not on a definition, hence the separate declarations.
K_NO_INLINE void DoublingTen() __asm__(K_DOUBLING_10);
K_NO_INLINE void PackOfTen() __asm__(K_PACK_OF_10);
K_NO_INLINE void PackOfForty() __asm__(K_PACK_OF_40);
K_NO_INLINE void EmptyPack() __asm__(K_EMPTY_PACK);
K_NO_INLINE void PackSizeOfForty() __asm__(K_PACK_SIZE_OF_40);
K_NO_INLINE void EmptyPackBehindForty() __asm__(K_EMPTY_PACK_BEHIND_40);
K_NO_INLINE void DoublingTwentyFour() __asm__(K_DOUBLING_24);
K_NO_INLINE void DoublingForty() __asm__(K_DOUBLING_40);

// The bodies do nothing because only the addresses are used. These must stay distinct: if the
// linker folded the equal functions into one, a lookup could yield another's name.
K_NO_INLINE void DoublingTen()
{
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void DoublingTwentyFour()
{
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void DoublingForty()
{
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void PackOfTen()
{
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void PackOfForty()
{
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void PackSizeOfForty()
{
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void EmptyPack()
{
    asm volatile("" ::
                     : "memory");
}

K_NO_INLINE void EmptyPackBehindForty()
{
    asm volatile("" ::
                     : "memory");
}

// Within its bound a name is demangled as the runtime's demangler gives it (cut at the
// buffer's end); past it the work stops and the name is given as it stands.
TEST(TStackTraceTest, NamesThatStandForTextWithoutEndAreGivenAsTheyStand)
{
    struct TCase
    {
        const char* Name;
        void (*Function)();
        const char* Mangled;
        bool Demangled;
    };
    const TCase cases[] = {
        {"10 levels", &DoublingTen, K_DOUBLING_10, true},
        {"24 levels", &DoublingTwentyFour, K_DOUBLING_24, false},
        {"40 levels", &DoublingForty, K_DOUBLING_40, false},
        {"a pack expansion of 10 levels", &PackOfTen, K_PACK_OF_10, true},
        {"a pack expansion of 40 levels", &PackOfForty, K_PACK_OF_40, false},
        {"an empty pack", &EmptyPack, K_EMPTY_PACK, true},
        {"the size of a pack of 40 levels", &PackSizeOfForty, K_PACK_SIZE_OF_40, false},
        {"an empty pack behind 40 levels", &EmptyPackBehindForty, K_EMPTY_PACK_BEHIND_40, false},
    };
    for (const auto& testCase : cases) {
        char buffer[4096];
        // This is a function's first address, not a return address, so nothing is subtracted and
        // the offset is 0.
        int written = NDetail::GetSymbolInfo(reinterpret_cast<void*>(testCase.Function), buffer, sizeof(buffer));
        std::string text(buffer, written);
        if (testCase.Demangled) {
            int status = 0;
            char* reference = abi::__cxa_demangle(testCase.Mangled, nullptr, nullptr, &status);
            ASSERT_EQ(status, 0) << testCase.Name;
            std::string expected = "<" + std::string(reference);
            ::free(reference);
            // The ten-level names are longer than the buffer: it must be filled to the last
            // character, leaving no room for the offset.
            if (expected.size() >= sizeof(buffer)) {
                EXPECT_EQ(written, static_cast<int>(sizeof(buffer))) << testCase.Name;
                EXPECT_EQ(text, expected.substr(0, text.size())) << testCase.Name;
            } else {
                EXPECT_EQ(text.substr(0, expected.size() + 4), expected + "+0> ") << testCase.Name;
            }
        } else {
            std::string expected = "<" + std::string(testCase.Mangled) + "+0> ";
            EXPECT_EQ(text.substr(0, expected.size()), expected) << testCase.Name;
        }
    }
}

TEST(TStackTraceTest, UnknownAddressHasNoDescription)
{
    void* frames[] = {reinterpret_cast<void*>(0x10)};
    std::vector<std::string> lines;
    FormatStackTrace(frames, 1, [&](TStringBuf line) {
        lines.emplace_back(line.data(), line.size());
    });
    ASSERT_EQ(lines.size(), 1u);
    // Ten spaces pad the four characters of 0x10 to 14; the space behind the address stays
    // although no description follows.
    EXPECT_EQ(lines[0], " 1. @           0x10 \n");

    char buffer[64];
    EXPECT_EQ(NDetail::GetSymbolInfo(reinterpret_cast<void*>(0x10), buffer, sizeof(buffer)), 0);
}

// Captures taken by a profiling-timer handler, with whether the interrupted code was
// inside a capture of its own at that moment.
std::atomic<int> InsideCapture = 0;
std::atomic<int> ZeroInside = 0;
std::atomic<int> ZeroOutside = 0;
// Captures that returned frames. The flag may be set even then, as when the signal falls between
// setting it and the start of the capture.
std::atomic<int> NonZero = 0;

void CaptureInHandler(int)
{
    void* frames[MaxStackTraceFrames];
    int count = NLibunwind::GetStackTrace(frames, MaxStackTraceFrames, 0);
    if (count == 0) {
        if (InsideCapture) {
            ++ZeroInside;
        } else {
            ++ZeroOutside;
        }
    } else {
        ++NonZero;
    }
}

TEST(TStackTraceTest, CaptureInterruptingACaptureYieldsNothing)
{
    struct sigaction action = {};
    // The flags stay zero, so SIGPROF is blocked while its handler runs and one handler does not
    // interrupt another; a capture it meets is the loop's.
    action.sa_handler = &CaptureInHandler;
    ASSERT_EQ(::sigaction(SIGPROF, &action, nullptr), 0);
    // Asks for a signal after every 100 microseconds of processor time. The handler has to be in
    // place before, as SIGPROF ends the process by default.
    struct itimerval timer = {{0, 100}, {0, 100}};
    ASSERT_EQ(::setitimer(ITIMER_PROF, &timer, nullptr), 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ZeroInside == 0 || NonZero == 0) && std::chrono::steady_clock::now() < deadline) {
        void* frames[MaxStackTraceFrames];
        // The flag covers slightly more than the capture, never less, so an empty result caused by
        // it cannot count as outside.
        InsideCapture = 1;
        NLibunwind::GetStackTrace(frames, MaxStackTraceFrames, 0);
        InsideCapture = 0;
        // Some time outside any capture too.
        for (int index = 0; index < 20000; ++index) {
            asm volatile("" ::
                             : "memory");
        }
    }

    // A zero value disarms the timer. The signal is then ignored rather than reset to its default,
    // since one still pending would end the process.
    struct itimerval off = {};
    ::setitimer(ITIMER_PROF, &off, nullptr);
    ::signal(SIGPROF, SIG_IGN);

    EXPECT_GT(ZeroInside.load(), 0);
    EXPECT_GT(NonZero.load(), 0);
    EXPECT_EQ(ZeroOutside.load(), 0);
}

} // namespace
} // namespace NZR
