// OutputFile: nothing visible until commit, atomic replacement, cleanup on
// failure and on interrupt.
#include "tools/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "buffer/exception.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"
#include "tests/tools/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using orvex::io::OutputFile;
using orvex_test::thrownMessage;

// Opens the path separately from the OutputFile's stream, so before a commit it shows what another
// reader would see.
std::string contentOf(const fs::path& p) {
    auto b = orvex_test::readBytes(p);
    return std::string(b.begin(), b.end());
}

TEST(OutputFile, ReplacesTheTargetOnlyOnCommit) {
    fs::path dir = orvex_test::scratchDir();
    fs::path target = dir / "out.bin";
    orvex_test::writeText(target, "old contents");
    {
        OutputFile out(target.string());
        // A rename is atomic only within one file system, so the temporary has to sit beside its
        // target.
        EXPECT_EQ(fs::path(out.temporaryPath()).parent_path(), dir);
        out.stream() << "new contents";
        // Without the flush, the old contents could merely mean that the new bytes were still
        // buffered.
        out.stream().flush();
        EXPECT_EQ(contentOf(target), "old contents");  // untouched while writing
        // The target and the temporary.
        EXPECT_EQ(orvex_test::listFiles(dir).size(), 2u);
        out.commit();
        EXPECT_TRUE(out.committed());
    }
    EXPECT_EQ(contentOf(target), "new contents");
    EXPECT_EQ(orvex_test::listFiles(dir), std::vector<std::string>{"out.bin"});
}

TEST(OutputFile, LeavesNothingWithoutCommit) {
    fs::path dir = orvex_test::scratchDir();
    fs::path target = dir / "out.bin";
    try {
        OutputFile out(target.string());
        out.stream() << std::string(200000, 'x');  // past the stream's buffer
        // Unwinding destroys out before the handler runs, so the cleanup must come from its
        // destructor.
        throw std::runtime_error("writer failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(orvex_test::listFiles(dir).empty());

    // Same again with an existing target: dropping an uncommitted file may remove only the
    // temporary.
    orvex_test::writeText(target, "keep me");
    { OutputFile out(target.string()); }
    EXPECT_EQ(contentOf(target), "keep me");
    EXPECT_EQ(orvex_test::listFiles(dir), std::vector<std::string>{"out.bin"});
}

TEST(OutputFile, StreamSeeksBackToPatch) {
    fs::path target = orvex_test::scratchDir() / "patched.bin";
    OutputFile out(target.string());
    std::ostream& s = out.stream();
    s << "AAAA" << std::string(100000, '.') << "END";
    // 4 + 100000 + 3 bytes; the position also counts what is still buffered.
    EXPECT_EQ(s.tellp(), std::streampos(100007));
    s.seekp(0);
    s << "BB";
    // Without this seek the "!" would land at offset 2, over the third A.
    s.seekp(0, std::ios::end);
    s << "!";
    out.commit();
    std::string c = contentOf(target);
    // 100007 + 1: the patch overwrites two bytes and inserts none.
    ASSERT_EQ(c.size(), 100008u);
    EXPECT_EQ(c.substr(0, 4), "BBAA");
    EXPECT_EQ(c.substr(c.size() - 4), "END!");
}

TEST(OutputFile, TargetsWithTheLongestNamesWork) {
    fs::path dir = orvex_test::scratchDir();
    // A temporary named by adding a suffix to this name would be too long to create.
    const std::string name(255, 'n');  // the longest name most file systems take
    OutputFile out((dir / name).string());
    out.stream() << "x";
    out.commit();
    EXPECT_EQ(orvex_test::listFiles(dir), std::vector<std::string>{name});
}

TEST(OutputFile, NewFilesGetTheUsualPermissions) {
    fs::path target = orvex_test::scratchDir() / "perm.bin";
    // The umask belongs to the whole process, so it is pinned for a predictable mode and put back
    // before the ASSERT, which returns early on failure.
    mode_t old = ::umask(022);
    OutputFile out(target.string());
    out.commit();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // 0666 & ~022 = 0644. A file from mkstemp would start as 0600 and keep that through the
    // rename.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(OutputFile, FailuresNameTheTarget) {
    fs::path dir = orvex_test::scratchDir();
    std::string missing = (dir / "nodir" / "x.png").string();
    // The parent directory does not exist, so the constructor itself throws, and the message must
    // hold the path the caller gave.
    EXPECT_NE(thrownMessage([&] { OutputFile out(missing); }).find(missing), std::string::npos);
    // A directory in the way: the rename fails, the temporary goes.
    fs::create_directories(dir / "taken" / "inner");
    std::string taken = (dir / "taken").string();
    OutputFile out(taken);
    out.stream() << "data";
    EXPECT_NE(thrownMessage([&] { out.commit(); }).find(taken), std::string::npos);
    // out is still alive here, so the failed commit has to remove the temporary itself. The
    // directory "taken" still exists and is not expected in the list.
    EXPECT_TRUE(orvex_test::listFiles(dir).empty());
}

TEST(OutputFile, InterruptFlagAndPendingCleanup) {
    fs::path dir = orvex_test::scratchDir();
    // The flag outlives any one OutputFile, so it is cleared first and again after the check to
    // keep tests independent.
    orvex::io::clearInterruptRequest();
    EXPECT_FALSE(orvex::io::interruptRequested());
    orvex::io::requestInterrupt();
    EXPECT_TRUE(orvex::io::interruptRequested());
    orvex::io::clearInterruptRequest();

    OutputFile a((dir / "a").string());
    OutputFile b((dir / "b").string());
    EXPECT_EQ(orvex_test::listFiles(dir).size(), 2u);
    // One call covers both open files; their destructors later run with the temporaries already
    // gone.
    orvex::io::removePendingTemporaries();
    EXPECT_TRUE(orvex_test::listFiles(dir).empty());
}

TEST(OutputFileDeathTest, SecondSignalRemovesTemporariesAndExits) {
    // This style runs the test afresh in a new process, so the handler and the signals stay out of
    // the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path dir = orvex_test::scratchDir();
    // The exit code tells the outcomes apart: 3 if the first signal set no flag, 4 if the second
    // one returned, 128 + SIGINT when the handler ended the process.
    EXPECT_EXIT(
        {
            orvex::io::installInterruptHandler();
            OutputFile out((dir / "big.orx").string());
            out.stream() << "partial";
            std::raise(SIGINT);  // first: only the flag
            if (!orvex::io::interruptRequested()) std::_Exit(3);
            std::raise(SIGINT);  // second: clean up and leave
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "");
    EXPECT_TRUE(orvex_test::listFiles(dir).empty());
}

}  // namespace
