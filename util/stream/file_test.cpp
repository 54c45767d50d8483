/*
 * Checks what the unbuffered and buffered file streams have put into a file by reading it back
 * while the stream is still open. The fixture gives each test a scratch directory for its files.
 */
#include <util/stream/file.h>
#include <util/system/fstat.h>
#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {
class TFileOutputTest : public ::testing::Test
{
protected:
    TString Path(const char* name) const
    {
        return TString(Dir_.File(name));
    }

    static std::string Contents(const TString& path)
    {
        // A file that can't be opened gives an empty string, the same as an empty file.
        std::ifstream in(path.c_str());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    const NTesting::TScratchDir Dir_{"k_file_output_test"};
};
}

TEST_F(TFileOutputTest, UnbufferedWritesGoStraightToTheFile)
{
    TFile f(Path("u"), CreateAlways | WrOnly);
    TUnbufferedFileOutput out(f);
    out << "abc" << 12;
    EXPECT_EQ(Contents(Path("u")), "abc12");
    out.Finish(); // flushes; the file stays open
    EXPECT_TRUE(f.IsOpen());
}

TEST_F(TFileOutputTest, ClosedFileIsRefused)
{
    TFile f(Path("closed"), CreateAlways | WrOnly);
    f.Close();
    try {
        TUnbufferedFileOutput out(f);
        ADD_FAILURE() << "no exception";
    } catch (const TIoException& e) {
        // Only the end is compared, because the message starts with the source position.
        EXPECT_TRUE(TStringBuf(e.what()).EndsWith(": closed file(" + std::string(Path("closed")) + ") passed")) << e.what();
        EXPECT_NE(TStringBuf(e.what()).find("util/stream/file.cpp:"), TStringBuf::npos) << e.what();
    }
}

TEST_F(TFileOutputTest, BufferedOutputReachesTheFileOnFinish)
{
    TFile f(Path("b"), CreateAlways | WrOnly);
    TFileOutput out(1024, f);
    out << "buffered";
    EXPECT_EQ(Contents(Path("b")), ""); // still in the buffer
    const std::string big(5000, 'y');
    // 8 + 5000 bytes overflow the 1024-byte buffer. What is left goes out in Finish(), and the
    // file must hold all 5008 bytes in order.
    out << big;
    out.Finish();
    EXPECT_EQ(Contents(Path("b")), "buffered" + big);
    EXPECT_EQ(TFileStat(Path("b")).Size, 5008u);
}
