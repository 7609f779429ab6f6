// Paths, names, opening through stream sources and big-endian reads.
#include "file/file_specification.h"

#include <gtest/gtest.h>

#include <sstream>

#include "buffer/exception.h"
#include "tests/support/byte_builder.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

using namespace Vantor;
using orvex_test::kNothingThrown;
using orvex_test::thrownMessage;

namespace {}  // namespace

// Exercises path handling, opening and 32-bit reads with plain expected values, without a fixture.
// A specification holds a path and an optional stream source: the name functions edit only the
// path text, while exists, openFile and openForRead go to the operating system or to the in-memory
// source given at construction. Failures come in two styles, a null FILE* from openFile and a
// thrown message from openForRead, and the message texts are compared in full.
TEST(FileSpecification, UninitialisedAndEmpty) {
    FileSpecification none;
    EXPECT_TRUE(none.isUninitialized());
    EXPECT_FALSE(none.exists());
    EXPECT_STREQ(none.path(), "///:::\\\\\\UNITIALIZED_FILESPEC");
    EXPECT_EQ(none.openFile("rb"), nullptr);
    EXPECT_EQ(thrownMessage([&] { none.openForRead(); }),
              "Error opening ///:::\\\\\\UNITIALIZED_FILESPEC for read.");

    FileSpecification empty("");
    EXPECT_FALSE(empty.isUninitialized());
    EXPECT_STREQ(empty.path(), "");
    EXPECT_FALSE(empty.exists());
    EXPECT_EQ(thrownMessage([&] { empty.openForRead(); }), "Error opening  for read.");
    // A null pointer gives the empty path, not the uninitialised marker path that the default
    // constructor sets.
    EXPECT_STREQ(FileSpecification(static_cast<const char*>(nullptr)).path(), "");

    // Copies are independent.
    FileSpecification a("C:\\maps\\city.orx");
    FileSpecification b = a;
    b.setExtension("OXW");
    EXPECT_STREQ(a.path(), "C:\\maps\\city.orx");
    EXPECT_STREQ(b.path(), "C:\\maps\\city.OXW");
}

TEST(FileSpecification, Names) {
    struct Case {
        const char* path;
        const char* fileName;
        const char* withExtension;  // after setExtension("OXW")
        const char* renamed;        // after setFileName("new.orx")
    };
    // Only the backslash separates directories here, so C:/maps/city.orx is one long file name and
    // setFileName replaces all of it. The extension starts at the last dot of the file name:
    // city.tar.orx keeps .tar, and the dot in maps.old is left alone because city itself has none.
    const Case cases[] = {
        {"C:\\maps\\city.orx", "city.orx", "C:\\maps\\city.OXW", "C:\\maps\\new.orx"},
        {"city.orx", "city.orx", "city.OXW", "new.orx"},
        {"C:/maps/city.orx", "C:/maps/city.orx", "C:/maps/city.OXW", "new.orx"},
        {"C:\\maps.old\\city", "city", "C:\\maps.old\\city.OXW", "C:\\maps.old\\new.orx"},
        {"C:\\maps\\city.tar.orx", "city.tar.orx", "C:\\maps\\city.tar.OXW", "C:\\maps\\new.orx"},
        {"C:\\maps\\", "", "C:\\maps\\.OXW", "C:\\maps\\new.orx"},
        {"", "", ".OXW", "new.orx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileSpecification f(c.path);
        EXPECT_EQ(f.fileName(), c.fileName);
        FileSpecification e = f;
        e.setExtension("OXW");
        EXPECT_STREQ(e.path(), c.withExtension);
        FileSpecification r = f;
        r.setFileName("new.orx");
        EXPECT_STREQ(r.path(), c.renamed);
    }
}

TEST(FileSpecification, OpensThroughItsSource) {
    auto dir = orvex_test::scratchDir();
    const std::string path = orvex_test::ByteBuilder().str("abc").writeTo(dir / "x.orx");
    FileSpecification os(path);
    EXPECT_TRUE(os.exists());
    FILE* f = os.openFile("rb");
    ASSERT_NE(f, nullptr);
    // openFile hands over a raw FILE*, so the caller has to close it.
    std::fclose(f);
    auto in = os.openForRead();
    EXPECT_EQ(in->get(), 'a');

    const std::string missing = (dir / "missing.orx").string();
    EXPECT_FALSE(FileSpecification(missing).exists());
    EXPECT_EQ(FileSpecification(missing).openFile("rb"), nullptr);
    EXPECT_EQ(thrownMessage([&] { FileSpecification(missing).openForRead(); }),
              "Error opening " + missing + " for read.");

    auto memory = std::make_shared<orvex_test::MemoryStreamSource>();
    memory->put("mem\\a.orx", {'x', 'y'});
    FileSpecification m("mem\\a.orx", memory);
    EXPECT_TRUE(m.exists());
    EXPECT_EQ(m.openForRead()->get(), 'x');
    // The stream returned by openForRead was a temporary that died with the previous statement, so
    // the source must count none open.
    EXPECT_EQ(memory->openStreams(), 0);
    FileSpecification copy = m;
    copy.setFileName("b.orx");
    EXPECT_FALSE(copy.exists());  // the copy keeps the source
    EXPECT_EQ(thrownMessage([&] { copy.openForRead(); }), "Error opening mem\\b.orx for read.");
    EXPECT_EQ(memory->openStreams(), 0);
}

TEST(ReadBE32, ByteOrdersAndShortReads) {
    // The length 13 is passed because the data begins with zero bytes, which would end a C string
    // at once. It holds three 4-byte values and one spare byte.
    std::istringstream in(std::string("\x00\x00\x01\x02\xFF\xFF\xFF\xFE\x02\x01\x00\x00\x01", 13));
    EXPECT_EQ(readBE32(in, "p", 0), 258);
    EXPECT_EQ(readBE32(in, "p", 0), -2);
    EXPECT_EQ(readBE32(in, "p", 1), 258);  // least significant first
    // The position is taken before the failing read, since tellg returns -1 once the stream has
    // failed.
    const std::streampos before = in.tellg();
    EXPECT_EQ(before, 12);
    // One byte is left of the four needed, so the read throws.
    EXPECT_EQ(thrownMessage([&] { readBE32(in, "C:\\a.orx", 0); }), "Error reading C:\\a.orx.");
    std::istringstream empty;
    EXPECT_EQ(thrownMessage([&] { readBE32(empty, "", 0); }), "Error reading from stream.");
    // A fresh stream keeps the null-path case independent of the failed state left in the previous
    // one.
    std::istringstream again;
    EXPECT_EQ(thrownMessage([&] { readBE32(again, nullptr, 0); }), "Error reading from stream.");
}

TEST(ReaderMessages, Texts) {
    EXPECT_EQ(openErrorMessage("a.orx"), "Error opening a.orx for read.");
    EXPECT_EQ(readErrorMessage("a.orx"), "Error reading a.orx.");
    EXPECT_EQ(readErrorMessage(""), "Error reading from stream.");
    EXPECT_EQ(seekErrorMessage("a.orx"), "Error seeking in  a.orx for ios::beg.");
}
