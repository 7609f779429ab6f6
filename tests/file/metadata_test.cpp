// The metadata block end to end: records written by MetadataWriter and read
// back through OrvexMetadata, the tag set's bookkeeping, element shapes, cell
// casts, the listing, and damaged blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "buffer/exception.h"
#include "buffer/geometry.h"
#include "encoder/metadata_writer.h"
#include "file/metadata_element.h"
#include "file/orvex_metadata.h"
#include "file/tag_set.h"
#include "tests/file/metadata_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

using namespace Vantor;
using orvex_test::ByteBuilder;
using orvex_test::kNothingThrown;
using orvex_test::MemoryStreamSource;
using orvex_test::thrownMessage;

namespace {

// Sends metadata through a whole small file and back: MetadataWriter or the hand-written record
// helpers produce a block, the fixture wraps it in a file, and OrvexMetadata follows the pointer
// to it and turns records into elements. Blocks the writer would refuse are assembled with
// blockStart, record and blockEnd, in that order. Further tests take TagSet, MetadataElement,
// MetadataValue and MetadataWriter on their own. Damage inside a file is expected to give empty or
// shortened metadata, whereas a file that cannot be opened throws.
constexpr const char* kPath = "C:\\maps\\city.orx";
// Two levels put the metadata pointer at 23 + 4 * 7 = 51, which is where the damage tests below
// patch and cut.
const HeaderFacts kFacts = orvex_test::headerFacts(64, 48, 3, 2);

struct MemoryFile {
    // Must stay above spec: members are initialised in declaration order, and spec is built from
    // this pointer.
    std::shared_ptr<MemoryStreamSource> source = std::make_shared<MemoryStreamSource>();
    FileSpecification spec{kPath, source};

    explicit MemoryFile(const ByteBuilder& bytes) { source->put(kPath, bytes.data()); }
    // The level count is not taken from the file here. It has to match the one the file was built
    // with, because the pointer's position depends on it.
    OrvexMetadata read(int32_t nlev = kFacts.levels) const { return OrvexMetadata(spec, nlev); }
};

OrvexMetadata readMemory(const ByteBuilder& bytes) {
    MemoryFile f(bytes);
    OrvexMetadata m = f.read();
    // Checked while the source is still at hand. EXPECT is used because ASSERT cannot appear in a
    // function that returns a value.
    EXPECT_EQ(f.source->openStreams(), 0);
    return m;
}

OrvexMetadata readBlock(const std::vector<uint8_t>& block) {
    return readMemory(orvex_test::fileWithBlock(kFacts, block));
}

// Keeps the iteration order instead of sorting, so a comparison with an expected list also checks
// that elements come out in key order.
std::vector<std::string> keysOf(const MetadataReader& m) {
    std::vector<std::string> keys;
    for (const MetadataElement& e : m) keys.push_back(e.key());
    return keys;
}

// One record in the format's layout, for blocks the writer would refuse.
ByteBuilder& record(ByteBuilder& b, const std::string& key, uint32_t type, uint32_t count,
                    std::vector<uint32_t> dims) {
    // The length covers the key's characters, the three 4-byte fields for type, count and
    // dimension count, and 4 bytes per dimension. IMAGE::SOM with one dimension gives 10 + 12 + 4
    // = 26. The values are not included, and the caller appends them to the returned builder.
    b.be32(uint32_t(key.size() + 12 + 4 * dims.size())).cstr(key).be32(type).be32(count);
    b.be32(uint32_t(dims.size()));
    for (uint32_t d : dims) b.be32(d);
    return b;
}

ByteBuilder blockStart(uint16_t version = 1) {
    ByteBuilder b;
    // Two marker bytes, the version and a reserved 16-bit zero come before the first record.
    b.u8(0xFF).u8(0xD1).be16(version).be16(0);
    record(b, "IMAGE::SOM", 2, 1, {1}).be16(1);
    return b;
}

// Appends to the builder it is given and returns the same one, so it may be called only once per
// block.
ByteBuilder& blockEnd(ByteBuilder& b) {
    record(b, "IMAGE::EOM", 2, 1, {1}).be16(1);
    return b.u8(0xFF).u8(0xD2);
}

}  // namespace

TEST(OrvexMetadata, EveryTypeAndShapeRoundTrips) {
    MetadataWriter w;
    w.add<uint8_t>("T::BYTE", {1, 2, 255})
        .add<uint16_t>("T::SHORT", {65535})
        .add<uint32_t>("T::LONG", {4000000000u, 7})
        .add<float>("T::FLOAT", {1.5f, -0.25f})
        .add<double>("IMAGE::XY_ORIGIN", {500000.125, -4000000.5})
        .add<int8_t>("T::SBYTE", {-5, 65})
        .add<int16_t>("T::SSHORT", {-32768, 12})
        .add<int32_t>("T::SLONG", {-2000000000, 3, 4, 5, 6, 7})
        .addStrings("IMAGE::INPUT_FORMAT", {"TIFF"}, {})
        .addString("ASCII::COMMENT", "a comment with spaces");
    // 768 values for 256 rows of three. The bytes wrap, so the value at index i is i modulo 256.
    std::vector<uint8_t> lut(3 * 256);
    for (size_t i = 0; i < lut.size(); ++i) lut[i] = uint8_t(i);
    w.add<uint8_t>("IMAGE::INPUT_LUT", lut, {3, 256});
    // A second dimension of 1 makes this an array of width 3, not a table, since a table needs
    // more than one row.
    w.add<double>("T::ROW", {1, 2, 3}, {3, 1});

    OrvexMetadata m = readMemory(orvex_test::fileWithMetadata(kFacts, w));
    ASSERT_FALSE(m.isEmpty());
    EXPECT_EQ(m.size(), 12u);
    // The keys were added in another order, so this list shows that elements are kept sorted by
    // key.
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{
                             "ASCII::COMMENT", "IMAGE::INPUT_FORMAT", "IMAGE::INPUT_LUT",
                             "IMAGE::XY_ORIGIN", "T::BYTE", "T::FLOAT", "T::LONG", "T::ROW",
                             "T::SBYTE", "T::SHORT", "T::SLONG", "T::SSHORT"}));

    struct Shape {
        const char* key;
        // Kind 1 is a single value, 2 an array and 3 a table.
        int32_t kind, width, height, type;
    };
    for (const Shape& s : {Shape{"T::BYTE", 2, 3, 1, TYPE_BYTE}, Shape{"T::SHORT", 1, 1, 1, TYPE_SHORT},
                           Shape{"T::LONG", 2, 2, 1, TYPE_LONG}, Shape{"T::FLOAT", 2, 2, 1, TYPE_FLOAT},
                           Shape{"IMAGE::XY_ORIGIN", 2, 2, 1, TYPE_DOUBLE},
                           Shape{"T::SBYTE", 2, 2, 1, TYPE_SBYTE}, Shape{"T::SSHORT", 2, 2, 1, TYPE_SSHORT},
                           Shape{"T::SLONG", 2, 6, 1, TYPE_SLONG},
                           Shape{"IMAGE::INPUT_FORMAT", 1, 1, 1, TYPE_ASCII},
                           Shape{"ASCII::COMMENT", 1, 1, 1, TYPE_ASCII},
                           Shape{"IMAGE::INPUT_LUT", 3, 3, 256, TYPE_BYTE},
                           Shape{"T::ROW", 2, 3, 1, TYPE_DOUBLE}}) {
        SCOPED_TRACE(s.key);
        const MetadataElement& e = m.get(s.key);
        EXPECT_EQ(e.key(), s.key);
        EXPECT_EQ(e.kind(), s.kind);
        EXPECT_EQ(e.width(), s.width);
        EXPECT_EQ(e.height(), s.height);
        // The last cell is probed because it exists only if both extents are right.
        EXPECT_EQ(e.value(e.height() - 1, e.width() - 1).type(), s.type);
    }
    EXPECT_EQ(m.get("T::BYTE").value(0, 2).uint8Value(), 255);
    EXPECT_EQ(m.get("T::SHORT").value(0, 0).uint16Value(), 65535);
    // Values near the limits of each type reveal a wrong width or sign: read as signed, 4000000000
    // would be negative.
    EXPECT_EQ(m.get("T::LONG").value(0, 0).uint32Value(), 4000000000u);
    EXPECT_EQ(m.get("T::FLOAT").value(0, 1).floatValue(), -0.25f);
    EXPECT_EQ(m.get("IMAGE::XY_ORIGIN").value(0, 0).doubleValue(), 500000.125);
    EXPECT_EQ(m.get("IMAGE::XY_ORIGIN").value(0, 1).doubleValue(), -4000000.5);
    EXPECT_EQ(m.get("T::SBYTE").value(0, 0).int8Value(), -5);
    EXPECT_EQ(m.get("T::SSHORT").value(0, 0).int16Value(), -32768);
    EXPECT_EQ(m.get("T::SLONG").value(0, 0).int32Value(), -2000000000);
    EXPECT_EQ(m.get("IMAGE::INPUT_FORMAT").value(0, 0).stringValue(), "TIFF");
    EXPECT_EQ(m.get("ASCII::COMMENT").value(0, 0).stringValue(), "a comment with spaces");
    // Value index 5 of a [3, entries] table lands in row 1, column 2.
    EXPECT_EQ(m.get("IMAGE::INPUT_LUT").value(1, 2).uint8Value(), 5);
    // Row 255, column 0 is index 255 * 3 = 765, stored as 765 - 512 = 253.
    EXPECT_EQ(m.get("IMAGE::INPUT_LUT").value(255, 0).uint8Value(), uint8_t(765));

    // The markers are not elements; a missing key gives the empty element.
    EXPECT_FALSE(m.contains("IMAGE::SOM"));
    EXPECT_FALSE(m.contains("IMAGE::EOM"));
    EXPECT_TRUE(m.contains("T::ROW"));
    EXPECT_TRUE(m.get("NO::SUCH").isEmpty());
    EXPECT_EQ(m.get("NO::SUCH").width(), 0);
}

TEST(OrvexMetadata, ReadsThroughOperatingSystemFiles) {
    MetadataWriter w;
    w.addValue<uint32_t>("IMAGE::COLOR_SCHEME", 10);
    auto path = orvex_test::fileWithMetadata(kFacts, w).writeTo(orvex_test::scratchDir() / "a.orx");
    OrvexMetadata m(FileSpecification(path), kFacts.levels);
    EXPECT_EQ(m.get("IMAGE::COLOR_SCHEME").value(0, 0).uint32Value(), 10u);
    // A file that cannot be opened is an error for the caller, unlike a file with a missing or
    // damaged block, which yields empty metadata.
    EXPECT_EQ(thrownMessage([&] { OrvexMetadata(FileSpecification(path + ".missing"), 2); }),
              "Error opening " + path + ".missing for read.");
}

TEST(OrvexMetadata, RecordsThatShapeOrRepeatOddly) {
    // Later duplicate wins; a rational yields unknown cells; [1, 1] is an
    // array of width 1, refused, which ends the read but keeps what came before.
    ByteBuilder b = blockStart();
    // The records are written by hand because the writer replaces a repeated key and would never
    // store A::DUP twice.
    record(b, "A::FIRST", 3, 1, {1}).be32(1);
    record(b, "A::DUP", 3, 1, {1}).be32(1);
    record(b, "A::DUP", 3, 1, {1}).be32(2);
    // No value bytes follow a rational record despite its count of 3. The next record starts
    // immediately, and A::LATE being readable shows that nothing was skipped.
    record(b, "A::RATIONAL", 4, 3, {3});
    // With no dimensions at all the record is a single value.
    record(b, "A::LATE", 7, 1, {}).beDouble(2.5);
    record(b, "B::ONE_BY_ONE", 1, 1, {1, 1}).u8(9);
    record(b, "C::AFTER", 1, 1, {1}).u8(7);
    OrvexMetadata m = readBlock(blockEnd(b).data());
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"A::DUP", "A::FIRST", "A::LATE", "A::RATIONAL"}));
    EXPECT_EQ(m.get("A::DUP").value(0, 0).uint32Value(), 2u);
    const MetadataElement& r = m.get("A::RATIONAL");
    EXPECT_EQ(r.width(), 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.value(0, c).type(), TYPE_UNKNOWN);
    EXPECT_EQ(m.get("A::LATE").kind(), MetadataElement::kSingle);
    EXPECT_EQ(m.get("A::LATE").value(0, 0).doubleValue(), 2.5);
}

TEST(OrvexMetadata, NegativeDimensionEndsTheReadKeepingEarlierElements) {
    ByteBuilder b = blockStart();
    record(b, "A::KEPT", 1, 1, {1}).u8(1);
    // 0xFFFFFFFE is -2 as a signed dimension. The count is 0 and no value bytes follow, so the
    // dimension is the only thing wrong with the record.
    record(b, "B::NEGATIVE", 1, 0, {3, 0xFFFFFFFE});
    record(b, "C::LOST", 1, 1, {1}).u8(1);
    OrvexMetadata m = readBlock(blockEnd(b).data());
    // Earlier elements survive this refusal, while the counts tested further down cost the whole
    // block.
    EXPECT_EQ(keysOf(m), std::vector<std::string>{"A::KEPT"});
}

TEST(OrvexMetadata, MissingOrRefusedBlockGivesEmptyMetadata) {
    MetadataWriter w;
    w.addValue<uint8_t>("IMAGE::NO_DITHER", 0);
    ByteBuilder good = orvex_test::fileWithMetadata(kFacts, w);
    const size_t pointer = size_t(metadataPointerOffset(kFacts.levels));
    const size_t block = good.size() - w.size();  // the block ends the file
    // The undamaged file has to be readable first, otherwise the empty results below would prove
    // nothing.
    ASSERT_FALSE(readMemory(good).isEmpty());

    struct Case {
        const char* what;
        ByteBuilder bytes;
    };
    // Changing a copy leaves w as it was, so its size still matches the block in good.
    MetadataWriter v2 = w;
    v2.setVersion(2);
    // Each case damages its own copy of good. The pointer is two marker bytes followed by a 4-byte
    // offset: pointer + 1 is the second marker, pointer + 2 the start of the offset, and a cut at
    // pointer + 4 leaves half of that offset.
    std::vector<Case> cases = {
        {"no pointer marker", ByteBuilder(good).patch8(pointer + 1, 0xD3)},
        {"file ends at the pointer", ByteBuilder(good).truncate(pointer)},
        {"file ends inside the offset", ByteBuilder(good).truncate(pointer + 4)},
        {"offset past the end", ByteBuilder(good).patchBE32(pointer + 2, 0x7FFFFFF0)},
        {"offset at the end", ByteBuilder(good).patchBE32(pointer + 2, uint32_t(good.size()))},
        {"block marker wrong", ByteBuilder(good).patch8(block, 0x00)},
        {"block second marker wrong", ByteBuilder(good).patch8(block + 1, 0xD2)},
        {"version 2", orvex_test::fileWithMetadata(kFacts, v2)},
        {"header only", orvex_test::headerBytes(kFacts)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexMetadata m = readMemory(c.bytes);
        EXPECT_TRUE(m.isEmpty());
        EXPECT_TRUE(m.get("IMAGE::NO_DITHER").isEmpty());
    }
}

TEST(OrvexMetadata, EveryTruncationOfTheBlockEndsQuietly) {
    MetadataWriter w;
    w.add<double>("IMAGE::XY_ORIGIN", {1.0, 2.0}).addString("ASCII::COMMENT", "hello");
    ByteBuilder good = orvex_test::fileWithMetadata(kFacts, w);
    // Without the trailing 0xFF 0xD2 the block is still complete.
    const size_t blockStartAt = good.size() - w.size();
    // The first cut removes the whole block and the last one takes a single byte from the end
    // record. Even when complete records precede the cut, none of them may be returned.
    for (size_t n = blockStartAt; n < good.size() - 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(readMemory(ByteBuilder(good).truncate(n)).isEmpty());
    }
    // Both elements are back once the end record is whole, so the closing marker bytes are not
    // required.
    EXPECT_EQ(readMemory(ByteBuilder(good).truncate(good.size() - 2)).size(), 2u);
}

TEST(OrvexMetadata, HostileCountsAreRefusedBeforeAllocation) {
    struct Case {
        const char* what;
        uint32_t type, count;
        std::vector<uint32_t> dims;
    };
    // The cases attack different sums. 65536 * 65536 is 2^32, which becomes 0 in 32 bits and would
    // slip past a check done at that width. The rational case has a count that equals its cells,
    // 0x8000 * 0x8000 = 0x40000000, and such records carry no value bytes, so only a limit on the
    // cells can stop it.
    const std::vector<Case> cases = {
        {"doubles beyond the file", 7, 0x7FFFFFFF, {0x7FFFFFFF}},
        {"bytes beyond the file", 1, 100000, {100000}},
        {"strings beyond the file", 5, 0x10000000, {0x10000000}},
        {"cells beyond the file", 1, 4, {65536, 65536}},
        {"rational cells beyond the file", 4, 0x40000000, {0x8000, 0x8000}},
        {"fewer values than cells", 1, 2, {3}},
        {"negative count", 1, 0x80000000, {1}},
        {"dimension product overflows", 1, 4, {0x7FFFFFFF, 0x7FFFFFFF}},
        {"three dimensions", 1, 1, {1, 1, 1}},
        {"dimension count negative", 1, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteBuilder b = blockStart();
        record(b, "A::BEFORE", 1, 1, {1}).u8(1);
        // record always writes the true number of dimensions, so a count of -1 has to be spelled
        // out. The row is recognised by its label, and the two texts must be changed together.
        if (std::string(c.what) == "dimension count negative")
            b.be32(20).cstr("X::BAD").be32(1).be32(1).be32(0xFFFFFFFF);
        else
            record(b, "X::BAD", c.type, c.count, c.dims);
        // A few filler bytes follow, so the record does not simply run into the end record; they
        // are still far fewer than the large counts claim.
        b.fill(8, 0x41);
        const auto start = std::chrono::steady_clock::now();
        OrvexMetadata m = readBlock(blockEnd(b).data());
        // A::BEFORE was valid and is dropped too: a refused count empties the whole result.
        EXPECT_TRUE(m.isEmpty());
        // A generous limit that only catches a reader which loops over or allocates the claimed
        // amount.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(OrvexMetadata, KeyLengthLimit) {
    for (size_t length : {99u, 100u, 5000u}) {
        SCOPED_TRACE(length);
        // The prefix K:: takes three characters, so the key has exactly the length under test.
        const std::string key = "K::" + std::string(length - 3, 'x');
        ByteBuilder b = blockStart();
        record(b, key, 1, 1, {1}).u8(3);
        OrvexMetadata m = readBlock(blockEnd(b).data());
        // The longest readable key has 99 characters, the same limit the writer applies. A longer
        // one empties the metadata instead of being cut short.
        if (length <= 99) {
            EXPECT_EQ(m.get(key).value(0, 0).uint8Value(), 3);
        } else {
            EXPECT_TRUE(m.isEmpty());
        }
    }
}

TEST(OrvexMetadata, MoreValuesThanCellsKeepsTheStreamInStep) {
    // The surplus values are read and dropped, so the next record is intact.
    ByteBuilder b = blockStart();
    // Three values are stored for two cells. If 30 were left unread, its bytes 00 1E would be
    // taken as the start of the next record's length.
    record(b, "A::WIDE", 2, 3, {2}).be16(10).be16(20).be16(30);
    record(b, "B::NEXT", 1, 1, {1}).u8(42);
    OrvexMetadata m = readBlock(blockEnd(b).data());
    EXPECT_EQ(m.get("A::WIDE").width(), 2);
    EXPECT_EQ(m.get("A::WIDE").value(0, 1).uint16Value(), 20);
    EXPECT_EQ(m.get("B::NEXT").value(0, 0).uint8Value(), 42);
}

TEST(OrvexMetadata, ListElements) {
    MetadataWriter w;
    w.addString("ASCII::COMMENT", "made by hand")
        .add<uint8_t>("B::FIVE", {1, 2, 3, 4, 5})
        .add<uint16_t>("C::SIX", {1, 2, 3, 4, 5, 6})
        .add<int8_t>("D::CHARS", {'h', 'i'})
        .add<double>("E::DOUBLE", {0.5, 1e20})
        .add<float>("F::FLOAT", {2.25f})
        .add<int16_t>("G::TABLE", {-1, -2, -3, -4}, {2, 2})
        .add<int32_t>("H::SLONG", {-7})
        .add<uint32_t>("I::LONG", {4000000000u})
        .appendRaw(MetadataRecord{"J::RATIONAL", TYPE_RATIONAL, 2, {2}, {}});
    OrvexMetadata m = readMemory(orvex_test::fileWithMetadata(kFacts, w));
    std::ostringstream out;
    m.listElements(out);
    // At most five values are printed, and a list of five already ends in dots. A table shows and
    // counts only its first row, so G::TABLE lists 2 of its 4 values. Signed chars appear as
    // characters, and a rational has neither values nor a type line.
    EXPECT_EQ(out.str(),
              "Key: ASCII::COMMENT\n\t--- 1 Value(s): made by hand\n\t--- Type: ascii string\n\n"
              "Key: B::FIVE\n\t--- 5 Value(s): 1 2 3 4 5 ...\n\t--- Type: unsigned char\n\n"
              "Key: C::SIX\n\t--- 6 Value(s): 1 2 3 4 5 ...\n\t--- Type: unsigned short\n\n"
              "Key: D::CHARS\n\t--- 2 Value(s): h i \n\t--- Type: signed char\n\n"
              "Key: E::DOUBLE\n\t--- 2 Value(s): 0.5 1e+20 \n\t--- Type: double\n\n"
              "Key: F::FLOAT\n\t--- 1 Value(s): 2.25 \n\t--- Type: float\n\n"
              "Key: G::TABLE\n\t--- 2 Value(s): -1 -2 \n\t--- Type: signed short\n\n"
              "Key: H::SLONG\n\t--- 1 Value(s): -7 \n\t--- Type: signed long\n\n"
              "Key: I::LONG\n\t--- 1 Value(s): 4000000000 \n\t--- Type: unsigned long\n\n"
              "Key: J::RATIONAL\n\t--- 2 Value(s): \n");
}

TEST(MetadataElement, ShapeRules) {
    struct Case {
        int32_t kind, width, height;
        const char* message;  // nullptr: valid
    };
    const std::string bad = "Invalid argument passed to function: ";
    // Each kind is tried just outside its limits. One cell is valid only as kind 1, one row of
    // several cells only as kind 2, and a table needs at least 2 by 2.
    const Case cases[] = {
        {1, 1, 1, nullptr},
        {1, 2, 1, "Single value MetadataElement must have width, height == 1"},
        {1, 0, 0, "Single value MetadataElement must have width, height == 1"},
        {2, 2, 1, nullptr},
        {2, 1, 1, "Array MetadataElement must have width > 1, height==1"},
        {2, 3, 2, "Array MetadataElement must have width > 1, height==1"},
        {3, 2, 2, nullptr},
        {3, 2, 1, "Table MetadataElement must have width > 1, height > 1 "},
        {3, 1, 5, "Table MetadataElement must have width > 1, height > 1 "},
        {0, 1, 1, "Illegal dimensionality specified for MetadataElement"},
        {4, 2, 2, "Illegal dimensionality specified for MetadataElement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.width << "x" << c.height);
        std::string got =
            thrownMessage([&] { MetadataElement("K", c.kind, Dimension(c.width, c.height)); });
        EXPECT_EQ(got, c.message ? bad + c.message : std::string(kNothingThrown));
    }
    // A negative extent fails in the Dimension, before the kind is looked at.
    EXPECT_EQ(thrownMessage([] { MetadataElement("K", 9, Dimension(-1, 1)); }),
              kNegativeDimensionMessage);

    MetadataElement empty;
    EXPECT_TRUE(empty.isEmpty());
    // The default element is of kind 1 with no cells, a state the other constructor refuses, as
    // the 1, 0, 0 case shows.
    EXPECT_EQ(empty.kind(), 1);
    EXPECT_EQ(empty.width(), 0);
    EXPECT_NE(thrownMessage([&] { empty.value(0, 0); }), kNothingThrown);

    // Dimension takes width then height, but value takes row then column. With width 2 and height
    // 3 the last cell is (2, 1), while (0, 2) is one column too far and (3, 0) one row too far.
    MetadataElement table("K::T", 3, Dimension(2, 3));
    EXPECT_EQ(table.value(2, 1).type(), TYPE_UNKNOWN);
    EXPECT_EQ(thrownMessage([&] { table.value(0, 2); }),
              "Error: metadata element K::T has no value at row 0, column 2.");
    EXPECT_NE(thrownMessage([&] { table.value(3, 0); }), kNothingThrown);
    uint16_t v = 77;
    table.value(1, 1) = MetadataValue::fromBytes(TYPE_SHORT, &v);
    MetadataElement copy = table;
    // The original is cleared after the copy, so the 77 found below can only come from cells the
    // copy owns.
    table.value(1, 1) = MetadataValue();
    EXPECT_EQ(copy.value(1, 1).uint16Value(), 77);
    EXPECT_EQ(copy.key(), "K::T");
}

TEST(MetadataValue, Casts) {
    const uint8_t u8 = 200;
    const uint16_t u16 = 60000;
    const uint32_t u32 = 4000000000u;
    const int8_t s8 = -100;
    const int16_t s16 = -30000;
    const int32_t s32 = -2000000000;
    const float f = 1.25f;
    const double d = 0.1;
    struct Case {
        MetadataValue v;
        bool floatOk;
        float asFloat;
    };
    // The integers were chosen to be exact as floats, which allows comparison without a tolerance:
    // 4000000000 is 1953125 * 2^11 and fits a float's 24-bit significand. Doubles, strings,
    // rationals and unknown values are refused by asFloat.
    const Case cases[] = {
        {MetadataValue::fromBytes(TYPE_BYTE, &u8), true, 200.0f},
        {MetadataValue::fromBytes(TYPE_SHORT, &u16), true, 60000.0f},
        {MetadataValue::fromBytes(TYPE_LONG, &u32), true, 4000000000.0f},
        {MetadataValue::fromBytes(TYPE_SBYTE, &s8), true, -100.0f},
        {MetadataValue::fromBytes(TYPE_SSHORT, &s16), true, -30000.0f},
        {MetadataValue::fromBytes(TYPE_SLONG, &s32), true, -2000000000.0f},
        {MetadataValue::fromBytes(TYPE_FLOAT, &f), true, 1.25f},
        {MetadataValue::fromBytes(TYPE_DOUBLE, &d), false, 0},
        {MetadataValue::fromString("12"), false, 0},
        {MetadataValue(), false, 0},
        {MetadataValue::fromBytes(TYPE_RATIONAL, &d), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v.type());
        if (c.floatOk) {
            EXPECT_EQ(c.v.asFloat(), c.asFloat);
            EXPECT_EQ(c.v.asDouble(), double(c.asFloat));
        } else {
            EXPECT_EQ(thrownMessage([&] { c.v.asFloat(); }), "bad cast in metadata");
        }
        // asUInt8 accepts the byte type alone; other integer types throw instead of being
        // converted.
        if (c.v.type() == TYPE_BYTE)
            EXPECT_EQ(c.v.asUInt8(), 200);
        else
            EXPECT_EQ(thrownMessage([&] { c.v.asUInt8(); }), "bad cast in metadata");
    }
    // 0.1 has no exact float form, so equality here shows that a double does not pass through
    // float on its way out.
    EXPECT_EQ(MetadataValue::fromBytes(TYPE_DOUBLE, &d).asDouble(), 0.1);
    EXPECT_EQ(MetadataValue().type(), TYPE_UNKNOWN);
    // An unknown value gives an empty string here, where the numeric casts throw.
    EXPECT_EQ(MetadataValue().stringValue(), "");
    // The typed getters do not widen: a 16-bit value cannot be fetched as 32-bit although it would
    // fit.
    EXPECT_EQ(thrownMessage([&] { MetadataValue::fromBytes(TYPE_SHORT, &u16).uint32Value(); }),
              "bad cast in metadata");
}

TEST(TagSet, Bookkeeping) {
    TagSet t;
    const int32_t one = 1;
    const uint8_t value = 5;
    EXPECT_EQ(t.add("A", TYPE_BYTE, 1, &one, &value), MMETADATA_NOT_FOUND);  // not created yet
    // The rest of the test relies on a created set, so a failure here ends it.
    ASSERT_EQ(t.create(), MSUCCESS);
    EXPECT_EQ(t.version(), 1);
    EXPECT_EQ(t.reserved(), 0);
    // create stores the start record in slot 0, which is why the first added tag gets index 1.
    EXPECT_EQ(t.count(), 1);
    EXPECT_EQ(t.capacity(), 100);
    EXPECT_STREQ(t.entry(0).keyText(), "IMAGE::SOM");

    const int32_t dims[2] = {2, 3};
    const uint16_t shorts[6] = {1, 2, 3, 4, 5, 6};
    // A successful add returns the slot index, and the count of 6 checked next is the product of
    // the dimensions, 2 * 3.
    EXPECT_EQ(t.add("B", TYPE_SHORT, 2, dims, shorts), 1);
    EXPECT_EQ(t.entry(1).count, 6);
    EXPECT_EQ(t.add("C", TYPE_SHORT, 3, dims, shorts), MBAD_DIMENSION_COUNT_ADD);
    EXPECT_EQ(t.add(nullptr, TYPE_SHORT, 1, dims, shorts), MUNINITIALIZED_POINTER);
    // The last argument says how many values are available: 5 are too few for 2 * 3 cells.
    EXPECT_EQ(t.add("C", TYPE_SHORT, 2, dims, shorts, 5), MFAIL);  // fewer values than cells

    int32_t n = 0, got[10] = {};
    // The result is the number of dimensions, 2, and not the slot of B, which is 1.
    EXPECT_EQ(t.dimensions("B", &n, got), 2);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 3);
    EXPECT_EQ(t.dimensions("Z", &n, got), MTAG_NOT_FOUND);

    // Replacing a key reuses its slot; removal frees it.
    EXPECT_EQ(t.add("B", TYPE_BYTE, 0, nullptr, &value), 1);
    EXPECT_EQ(t.entry(1).type, TYPE_BYTE);
    EXPECT_EQ(t.entry(1).count, 1);
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.remove("B"), 1);
    EXPECT_EQ(t.remove("B"), MTAG_NOT_FOUND);
    EXPECT_TRUE(t.entry(1).isFree());
    EXPECT_EQ(t.entry(1).type, TYPE_UNKNOWN);

    // Strings are copied; a full table grows by 100 entries.
    const char* strings[] = {"x", "yz"};
    const int32_t two = 2;
    // S takes slot 1, which the removal of B left free, instead of being appended.
    EXPECT_EQ(t.add("S", TYPE_ASCII, 1, &two, strings), 1);
    EXPECT_EQ(t.entry(1).strings, (std::vector<std::string>{"x", "yz"}));
    for (int i = 0; i < 150; ++i) t.add(("K" + std::to_string(i)).c_str(), TYPE_BYTE, 1, &one, &value);
    // The start record, S and 150 new keys make 152, so the capacity has grown once from 100 to
    // 200.
    EXPECT_EQ(t.count(), 152);
    EXPECT_EQ(t.capacity(), 200);

    EXPECT_EQ(t.destroy(), MSUCCESS);
    EXPECT_EQ(t.state(), -1);
    EXPECT_EQ(t.count(), 0);
    // After destroy the set answers as it did before create.
    EXPECT_EQ(t.remove("S"), MMETADATA_NOT_FOUND);
}

TEST(TagSet, ReadStatusCodes) {
    struct Case {
        const char* what;
        ByteBuilder bytes;
        int32_t status;
    };
    ByteBuilder badDims = blockStart();
    // The record stops at its dimension count of 3. The specific status shows that the count is
    // judged before any dimension is read, since running out of data would give MFAIL.
    badDims.be32(20).cstr("X").be32(1).be32(1).be32(3);
    ByteBuilder good = blockStart();
    // blockEnd changes good in place, so its return value can be ignored.
    blockEnd(good);
    // The two marker bytes fail differently: a wrong first byte is MFAIL, while a wrong second
    // byte after 0xFF means that no metadata was found. A block that stops without its end record
    // is MFAIL, even though everything before it was valid.
    std::vector<Case> cases = {
        {"complete", good, MSUCCESS},
        {"empty", ByteBuilder(), MFAIL},
        {"first marker", ByteBuilder().bytes({0xFE, 0xD1, 0, 1, 0, 0}), MFAIL},
        {"second marker", ByteBuilder().bytes({0xFF, 0xD0, 0, 1, 0, 0}), MMETADATA_NOT_FOUND},
        {"second marker missing", ByteBuilder().bytes({0xFF}), MFAIL},
        {"version short", ByteBuilder().bytes({0xFF, 0xD1, 0}), MFAIL},
        {"version 2", blockStart(2), MVERSION_INCOMPATIBLE},
        {"dimension count 3", badDims, MBAD_DIMENSION_COUNT_READ},
        {"no end record", blockStart(), MFAIL},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagSet t;
        t.create();
        std::istringstream in(c.bytes.str());
        EXPECT_EQ(t.read(in), c.status);
    }
}

TEST(TagSet, Names) {
    EXPECT_EQ(TagSet::statusName(0), "MSUCCESS");
    EXPECT_EQ(TagSet::statusName(-1), "MFAIL (and/or MTAG_NOT_FOUND)");
    EXPECT_EQ(TagSet::statusName(-2), "MTAG_EXISTS");
    EXPECT_EQ(TagSet::statusName(-3), "MALL_TAGS_USED");
    EXPECT_EQ(TagSet::statusName(-4), "MMETADATA_NOT_FOUND");
    EXPECT_EQ(TagSet::statusName(-5), "MVERSION_INCOMPATIBLE");
    EXPECT_EQ(TagSet::statusName(-6), "MUNINITIALIZED_POINTER");
    // Below -6, and for positive numbers, there is no name and the number itself is printed.
    EXPECT_EQ(TagSet::statusName(-7), "Tag # -7");
    EXPECT_EQ(TagSet::statusName(-8), "Tag # -8");
    EXPECT_EQ(TagSet::statusName(12), "Tag # 12");
    const char* names[] = {"TYPE_BYTE",  "TYPE_SHORT", "TYPE_LONG",  "TYPE_RATIONAL",
                           "TYPE_ASCII", "TYPE_FLOAT", "TYPE_DOUBLE", "TYPE_SBYTE",
                           "TYPE_SSHORT", "TYPE_SLONG", "TYPE_UNKNOWN"};
    // Type numbers start at 1, so the name for t is at index t - 1. The numbers 0 and 12 checked
    // afterwards lie just outside the range.
    for (int t = 1; t <= 11; ++t) EXPECT_STREQ(TagSet::typeName(t), names[t - 1]);
    EXPECT_STREQ(TagSet::typeName(0), "Error: tag_type unknown.");
    EXPECT_STREQ(TagSet::typeName(12), "Error: tag_type unknown.");
    // cellTypeName describes what a cell can hold, and a rational's cells are unknown even though
    // typeName knows the type.
    EXPECT_STREQ(TagSet::cellTypeName(TYPE_RATIONAL), "Unknown");
    EXPECT_STREQ(TagSet::cellTypeName(TYPE_LONG), "unsigned long");
}

TEST(MetadataWriter, BlockLayout) {
    MetadataWriter w;
    w.add<uint16_t>("IMAGE::BITS_PER_SAMPLE", {8}).add<float>("T::TAB", {1, 2, 3, 4}, {2, 2});
    const std::vector<unsigned char> b = w.bytes();
    ByteBuilder expected;
    expected.bytes({0xFF, 0xD1, 0, 1, 0, 0});
    // The writer adds the start and end records itself. After the key come type 2, count 1, one
    // dimension of size 1 and the 16-bit value 1.
    expected.be32(10 + 12 + 4).cstr("IMAGE::SOM").be32(2).be32(1).be32(1).be32(1).be16(1);
    expected.be32(22 + 12 + 4).cstr("IMAGE::BITS_PER_SAMPLE").be32(2).be32(1).be32(1).be32(1).be16(8);
    // Two dimensions add 8 bytes to the length, 6 + 12 + 8 = 26. Then follow type 6, count 4, the
    // dimension count 2 and the dimensions 2 and 2.
    expected.be32(6 + 12 + 8).cstr("T::TAB").be32(6).be32(4).be32(2).be32(2).be32(2);
    expected.beFloat(1).beFloat(2).beFloat(3).beFloat(4);
    expected.be32(10 + 12 + 4).cstr("IMAGE::EOM").be32(2).be32(1).be32(1).be32(1).be16(1);
    expected.bytes({0xFF, 0xD2});
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), expected.data());
    // The damage tests find the block by subtracting size() from the file's length, so it must
    // equal the number of bytes written.
    EXPECT_EQ(w.size(), b.size());

    // Re-adding a key replaces it in place.
    w.add<uint16_t>("IMAGE::BITS_PER_SAMPLE", {12});
    // Still two records: the start and end records are not listed, and the replaced key keeps
    // index 0.
    ASSERT_EQ(w.records().size(), 2u);
    EXPECT_EQ(w.records()[0].encoded, (std::vector<unsigned char>{0, 12}));
    EXPECT_TRUE(w.remove("T::TAB"));
    EXPECT_FALSE(w.contains("T::TAB"));
}

TEST(MetadataWriter, RefusesWhatNoReaderWouldAccept) {
    const std::string bad = "Invalid argument passed to function: ";
    MetadataWriter w;
    // One character over the limit; the 99-character key after it is the longest that is accepted.
    EXPECT_NE(thrownMessage([&] { w.addValue<uint8_t>(std::string(100, 'k'), 1); }),
              kNothingThrown);
    EXPECT_NO_THROW(w.addValue<uint8_t>(std::string(99, 'k'), 1));
    EXPECT_NE(thrownMessage([&] { w.addValue<uint8_t>("", 1); }), kNothingThrown);
    // The explicit length keeps the zero byte in the string. Keys are stored zero-terminated, so a
    // reader would stop after "a".
    EXPECT_NE(thrownMessage([&] { w.addValue<uint8_t>(std::string("a\0b", 3), 1); }),
              kNothingThrown);
    // The end record's key is reserved, because a reader would take such a record for the end of
    // the block.
    EXPECT_NE(thrownMessage([&] { w.addValue<uint8_t>("IMAGE::EOM", 1); }), kNothingThrown);
    // Three values cannot fill 2 * 2 cells.
    EXPECT_NE(thrownMessage([&] { w.add<uint8_t>("K", {1, 2, 3}, {2, 2}); }), kNothingThrown);
    EXPECT_NE(thrownMessage([&] { w.add<uint8_t>("K", {1}, {1, 1, 1}); }), kNothingThrown);
    EXPECT_NE(thrownMessage([&] { w.addString("K", std::string("a\0b", 3)); }), kNothingThrown);
    EXPECT_EQ(thrownMessage([&] { w.add<uint8_t>("K", {}, {-1}); }),
              bad + "metadata record K has a negative dimension");
    // Only the 99-character key was stored, so a refused add leaves no record behind.
    EXPECT_EQ(w.records().size(), 1u);
}
