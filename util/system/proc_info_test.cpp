/*
 * Compares what the library reports about processor, memory, CPU time and type names with an
 * independent source or a known answer. Processor flags are checked against the kernel's
 * /proc/cpuinfo, parsed by the helpers below. Memory and time are measured before and after real
 * work, with slack for whatever else the process does meanwhile.
 */
#include <util/generic/kexception.h>
#include <util/generic/string.h>
#include <util/system/cpu_id.h>
#include <util/system/mem_info.h>
#include <util/system/rusage.h>
#include <util/system/type_name.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

namespace {
// The first processor's entries of /proc/cpuinfo.
std::map<std::string, std::string> CpuInfo()
{
    std::ifstream in("/proc/cpuinfo");
    std::map<std::string, std::string> result;
    std::string line;
    // A blank line ends the block of one processor, so the loop stops after the first.
    while (std::getline(in, line) && !line.empty()) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        // Keys are padded before the colon, as in "flags\t\t: fpu vme"; the padding must go for
        // lookups to match.
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        // Skips the colon and the space after it. A line that ends at the colon, such as "power
        // management:" with the colon at 16 and size 17, would make substr throw, so it gets an
        // empty value.
        result[key] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    }
    return result;
}

std::string Trim(std::string s)
{
    while (!s.empty() && s.front() == ' ') {
        s.erase(s.begin());
    }
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}
}

TEST(TCpuIdTest, AgreesWithTheKernel)
{
    auto info = CpuInfo();
    std::istringstream flagsText(info["flags"]);
    std::set<std::string> flags;
    for (std::string f; flagsText >> f;) {
        flags.insert(f);
    }
    // A missing "flags" entry yields an empty text, and without this stop every query would be
    // compared with nothing.
    ASSERT_FALSE(flags.empty());

    struct TCase
    {
        const char* Flag;
        bool (*Query)() noexcept;
    };
    const TCase cases[] = {
        {"rdtscp", NX86::HaveRDTSCP},
        {"pclmulqdq", NX86::HavePCLMUL},
        {"sse4_2", NX86::HaveSSE42},
        {"aes", NX86::HaveAES},
        {"avx", NX86::HaveAVX},
        {"fma", NX86::HaveFMA},
        {"avx2", NX86::HaveAVX2},
    };
    for (const auto& c : cases) {
        // Checked both ways: a feature reported but not listed fails just like one listed but not
        // reported.
        EXPECT_EQ(c.Query(), flags.count(c.Flag) > 0) << c.Flag;
    }
    // The kernel hides osxsave-dependent sets only when it does not save their state.
    EXPECT_TRUE(NX86::HaveSSE42()); // the build requires it

    // 12 words of 4 bytes are the 48 bytes of the brand string, its terminator included.
    unsigned int store[12];
    const char* brand = CpuBrand(store);
    // The name is built in the caller's buffer, so it lives only as long as store does.
    EXPECT_EQ(static_cast<const void*>(brand), static_cast<const void*>(store));
    const std::string text = Trim(brand);
    EXPECT_FALSE(text.empty());
    EXPECT_LT(strlen(brand), 48u);
    for (const char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << text;
    }

    unsigned int regs[4];
    EXPECT_TRUE(NX86::CpuId(0, regs));
    EXPECT_GE(regs[0], 1u); // highest basic leaf
    unsigned int sub[4];
    // The form with an explicit subleaf must agree with the short one for subleaf 0.
    EXPECT_TRUE(NX86::CpuId(0, 0, sub));
    EXPECT_EQ(std::vector<unsigned>(regs, regs + 4), std::vector<unsigned>(sub, sub + 4));
}

TEST(TMemInfoTest, DescribesTheProcess)
{
    const auto self = NMemInfo::GetMemInfo();
    const auto byPid = NMemInfo::GetMemInfo(getpid());
    EXPECT_GT(self.ResidentSize, 0u);
    EXPECT_GE(self.VirtualSize, self.ResidentSize);
    // The two snapshots are taken at different moments, so they may differ, but by no more than 64
    // MiB.
    EXPECT_NEAR(static_cast<double>(self.VirtualSize), static_cast<double>(byPid.VirtualSize), 64.0 * (1 << 20));

    // Touching 64 MiB raises the resident size.
    std::vector<char> block(64 << 20, 1);
    const auto grown = NMemInfo::GetMemInfo();
    // Asks for only 48 of the 64 MiB, leaving room for other pages to be dropped in between.
    EXPECT_GE(grown.ResidentSize, self.ResidentSize + (48u << 20));
    // Reads the block after the measurement, so it is still in use when the size is taken.
    EXPECT_EQ(block[12345], 1);
}

TEST(TMemInfoTest, UnknownProcessThrows)
{
    try {
        // 2147483632 in decimal, far above the largest process id Linux hands out.
        NMemInfo::GetMemInfo(0x7ffffff0);
        ADD_FAILURE() << "no exception";
    } catch (const kexception& e) {
        EXPECT_NE(TStringBuf(e.what()).find("/proc/2147483632/statm"), TStringBuf::npos) << e.what();
        EXPECT_NE(TStringBuf(e.what()).find("errno: 2 (No such file or directory)"), TStringBuf::npos) << e.what();
    }
}

TEST(TRusageTest, TimesGrowWithWork)
{
    const TRusage before = TRusage::Get();
    // volatile makes the compiler carry out every addition; otherwise the loop could be removed
    // and no time would pass.
    volatile uint64_t x = 0;
    for (uint64_t i = 0; i < 200000000; ++i) {
        x = x + i;
    }
    const TRusage after = TRusage::Get();
    EXPECT_GE(after.UserTime, before.UserTime);
    // Only the sum must grow strictly, since the time may be charged to either part.
    EXPECT_GT(after.UserTime + after.SystemTime, before.UserTime + before.SystemTime);
    EXPECT_GT(after.MaxResidentSize, 0u);
    TRusage r;
    EXPECT_EQ(r.MaxResidentSize, 0u);
    EXPECT_EQ(r.UserTime, TDuration::Zero());
}

namespace {
// The virtual destructor makes the type polymorphic, which lets a reference to the base reveal the
// derived type.
struct TBase
{
    virtual ~TBase() = default;
};

struct TDerived : TBase
{
};
}

TEST(TTypeNameTest, ReadableNames)
{
    EXPECT_EQ(TypeName<int>(), "int");
    EXPECT_EQ(TypeName<TString>(), "TBasicString<char, std::char_traits<char> >");
    const TString mapName = TypeName<std::unordered_map<std::string, std::string>>();
    EXPECT_EQ(mapName.find("__cxx11"), TString::npos) << mapName;
    EXPECT_EQ(mapName.find("__k1"), TString::npos) << mapName;
    EXPECT_TRUE(mapName.StartsWith("std::unordered_map<std::basic_string<char")) << mapName;

    TDerived d;
    const TBase& b = d;
    // The static type of b is TBase; the name must come from the object it refers to.
    EXPECT_EQ(TypeName(b), "(anonymous namespace)::TDerived");

    EXPECT_EQ(CppDemangle("_ZN3foo3barEv"), "foo::bar()");
    EXPECT_EQ(CppDemangle("not a mangled name"), "not a mangled name");
    NPrivate::TCppDemangler demangler;
    const char* plain = "main";
    // Compares pointers, not text: a name that is not mangled comes back as the very same pointer.
    EXPECT_EQ(demangler.Demangle(plain), plain);
    EXPECT_STREQ(demangler.Demangle("_Z1fi"), "f(int)");
}
