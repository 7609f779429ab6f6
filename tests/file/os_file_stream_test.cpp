// The default stream on operating-system files: it must read, seek and tell
// exactly as a file stream does, and turn a file cut short under it into a
// read error.
#include "file/os_file_stream.h"

#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "file/file_specification.h"
#include "file/read_ahead.h"
#include "tests/support/byte_builder.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

using namespace Vantor;

namespace {

// A file of n bytes whose every byte differs from its neighbours.
std::string patternFile(const std::filesystem::path& path, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    return orvex_test::ByteBuilder(bytes).writeTo(path);
}

// Where a stream stands and what its last operation did.
std::string state(std::istream& s) {
    std::string t = std::to_string(s.good()) + std::to_string(s.eof()) + std::to_string(s.fail()) +
                    std::to_string(s.bad());
    return t;
}

}  // namespace

// Random mixes of small and large reads, seeks from every origin (inside and
// outside what is buffered, before the start and past the end), tells and
// single-character reads, on both streams side by side.
TEST(OsFileStream, BehavesAsAFileStream) {
    const auto dir = orvex_test::scratchDir();
    const size_t size = 100'000;
    const std::string path = patternFile(dir / "p.bin", size);
    std::mt19937 random(12345);
    for (int run = 0; run < 20; ++run) {
        OsFileStream ours(path);
        std::ifstream theirs(path, std::ios::binary);
        ASSERT_TRUE(ours.good());
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step));
            const int op = int(random() % 7);
            if (op <= 1) {
                // Small reads (header fields) and large ones (code blocks).
                const size_t n = op == 0 ? 1 + random() % 16 : 1 + random() % 40'000;
                std::vector<char> a(n, 'x'), b(n, 'x');
                ours.read(a.data(), std::streamsize(n));
                theirs.read(b.data(), std::streamsize(n));
                ASSERT_EQ(ours.gcount(), theirs.gcount());
                ASSERT_EQ(a, b);
            } else if (op == 2) {
                ASSERT_EQ(ours.get(), theirs.get());
            } else if (op == 3) {
                const std::streamoff to = std::streamoff(random() % (size + 200)) - 100;
                ours.seekg(to);
                theirs.seekg(to);
            } else if (op == 4) {
                const std::streamoff by = std::streamoff(random() % 20'000) - 10'000;
                ours.seekg(by, std::ios::cur);
                theirs.seekg(by, std::ios::cur);
            } else if (op == 5) {
                const std::streamoff by = -std::streamoff(random() % (size + 100));
                ours.seekg(by, std::ios::end);
                theirs.seekg(by, std::ios::end);
            } else {
                ASSERT_EQ(ours.tellg(), theirs.tellg());
            }
            ASSERT_EQ(state(ours), state(theirs));
            if (random() % 5 == 0) {
                ours.clear();
                theirs.clear();
            }
        }
    }
}

TEST(OsFileStream, StartsAtTheEndWhenAsked) {
    const auto dir = orvex_test::scratchDir();
    const std::string path = patternFile(dir / "p.bin", 1234);
    OsFileStream s(path, true);
    EXPECT_EQ(s.tellg(), 1234);
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    FileSpecification spec(path);
    EXPECT_EQ(spec.openForRead(std::ios::binary | std::ios::ate)->tellg(), 1234);
}

// Missing files and directories cannot be opened; the message names the path.
TEST(OsFileStream, RefusesWhatCannotBeRead) {
    const auto dir = orvex_test::scratchDir();
    EXPECT_FALSE(OsFileStream((dir / "missing").string()).good());
    EXPECT_FALSE(OsFileStream(dir.string()).good());
    EXPECT_FALSE(FileSpecification(dir.string()).exists());
    EXPECT_EQ(orvex_test::thrownMessage([&] { FileSpecification(dir.string()).openForRead(); }),
              "Error opening " + dir.string() + " for read.");
}

// A file cut short while open reads as ending early: a failed read, which the
// readers report as a read error, and no crash.
TEST(OsFileStream, FileCutShortWhileOpenIsAReadError) {
    const auto dir = orvex_test::scratchDir();
    const std::string path = patternFile(dir / "p.bin", 50'000);
    FileSpecification spec(path);
    auto in = spec.openForRead();
    char head[4];
    ASSERT_TRUE(in->read(head, 4));
    ASSERT_EQ(::truncate(path.c_str(), 20'000), 0);
    in->seekg(30'000);
    EXPECT_TRUE(in->good());  // seeking past the end is allowed, reading there is not
    EXPECT_EQ(orvex_test::thrownMessage([&] { readBE32(*in, path.c_str()); }),
              "Error reading " + path + ".");
    in->clear();
    std::vector<char> big(25'000);
    in->seekg(10'000);
    in->read(big.data(), std::streamsize(big.size()));
    EXPECT_TRUE(in->fail());
    EXPECT_EQ(in->gcount(), 10'000);
    in->clear();
    in->seekg(0, std::ios::end);
    EXPECT_EQ(in->tellg(), 20'000);  // the size now, not at open
}

// Hints are wanted once a read of the process had to wait for the device:
// not while files are in memory, and from the first read of a file the
// system has dropped.
TEST(OsFileStream, WantsReadAheadHintsOnceAReadMissedMemory) {
    const auto dir = orvex_test::scratchDir();
    const std::string path = patternFile(dir / "p.bin", 300'000);
    std::vector<char> bytes(100'000);
    {
        OsFileStream in(path);
        auto* hints = readAheadOf(in.rdbuf());
        ASSERT_NE(hints, nullptr);
        if (hints->wanted()) GTEST_SKIP() << "an earlier read of this process missed memory";
        ASSERT_TRUE(in.read(bytes.data(), std::streamsize(bytes.size())));
        EXPECT_FALSE(hints->wanted()) << "the file was just written: all of it is in memory";
    }
    // Dropped from memory (where the file system lets it go: not on tmpfs).
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    void* map = ::mmap(nullptr, 300'000, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::vector<unsigned char> resident((300'000 + 4095) / 4096);
    ASSERT_EQ(::mincore(map, 300'000, resident.data()), 0);
    ::munmap(map, 300'000);
    ::close(fd);
    if (std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }))
        GTEST_SKIP() << "this file system keeps the file in memory";
    OsFileStream in(path);
    in.seekg(150'000);
    ASSERT_TRUE(in.read(bytes.data(), std::streamsize(bytes.size())));
    EXPECT_TRUE(readAheadOf(in.rdbuf())->wanted());
    // What was read is the file's, whichever way it came.
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t at = 150'000 + i;
        ASSERT_EQ(uint8_t(bytes[i]), uint8_t(at * 7 + at / 251)) << at;
    }
}

#endif  // _WIN32
