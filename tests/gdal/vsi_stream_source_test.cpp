// Tests of the stream buffer and stream source over GDAL's virtual file system.
#include "gdal/vsi_stream_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "buffer/exception.h"
#include "encoder/orvex_writer.h"
#include "file/orvex_file.h"

namespace {

using orvex_gdal::VsiStreambuf;
using orvex_gdal::VsiStreamSource;

// A /vsimem/ file holding `bytes`, removed with the fixture.
class MemFile {
public:
    // The handle is closed before the constructor returns, so a reader opening the path afterwards
    // finds all the bytes.
    MemFile(const std::string& path, const std::vector<uint8_t>& bytes) : path_(path) {
        VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
        VSIFWriteL(bytes.data(), 1, bytes.size(), f);
        VSIFCloseL(f);
    }
    // The path disappears with the object, so it must stay in scope for as long as a test opens
    // the path.
    ~MemFile() { VSIUnlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0 and byte 256
// is 1793 mod 256 = 1. A read that lands 256 bytes off is therefore noticed.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
    return v;
}

TEST(VsiStreambuf, ReadsAndSeeksAcrossBufferBoundaries) {
    const std::vector<uint8_t> data = pattern(1000);
    MemFile file("/vsimem/streambuf.bin", data);
    // Buffer sizes that split reads in every way, including a read larger
    // than the buffer and the one-byte buffer.
    for (size_t bufferSize : {size_t(1), size_t(7), size_t(64), size_t(4096)}) {
        // Each size gets a new buffer standing at position 0, which the relative seeks in the
        // table count on.
        VsiStreambuf buf(VSIFOpenL(file.path().c_str(), "rb"), bufferSize);
        std::istream in(&buf);
        struct Step {
            std::streamoff seek;
            std::ios::seekdir dir;
            size_t count;
            size_t expectAt;
        };
        // Each expectAt follows from the step before: 10 bytes read from 0, then 5 forward, gives
        // 15; 300 bytes from 100 end at 400, and 350 back gives 50. The order therefore matters.
        // The last step ends exactly at byte 1000.
        const Step steps[] = {{0, std::ios::beg, 10, 0},     {5, std::ios::cur, 3, 15},
                              {-20, std::ios::end, 20, 980}, {100, std::ios::beg, 300, 100},
                              {-350, std::ios::cur, 1, 50},  {998, std::ios::beg, 2, 998}};
        for (const Step& s : steps) {
            in.seekg(s.seek, s.dir);
            ASSERT_EQ(size_t(in.tellg()), s.expectAt) << bufferSize;
            std::vector<char> got(s.count);
            in.read(got.data(), std::streamsize(s.count));
            // A read that ends exactly at the end of the data got all it asked for, so it must not
            // set eof.
            ASSERT_TRUE(in.good()) << bufferSize;
            ASSERT_EQ(0, std::memcmp(got.data(), data.data() + s.expectAt, s.count)) << bufferSize;
            // The position has to count the bytes handed out, not those already fetched into the
            // buffer.
            ASSERT_EQ(size_t(in.tellg()), s.expectAt + s.count);
        }
        // Past the end: a short read, then the stream recovers after clear().
        in.seekg(990);
        // Only 10 of the 32 bytes asked for remain after position 990.
        char tail[32];
        in.read(tail, sizeof tail);
        EXPECT_EQ(in.gcount(), 10);
        EXPECT_TRUE(in.eof());
        // The short read also set the fail bit, and seekg does nothing while that is set.
        in.clear();
        in.seekg(1);
        EXPECT_EQ(in.get(), data[1]);
    }
}

// The same unlisted file is opened first without a listing and later with one, so the later null
// can only come from the listing.
TEST(VsiStreamSource, OpensOnlyWhatExistsAndSkipsUnlistedSiblings) {
    MemFile image("/vsimem/dir/image.orx", pattern(40));
    MemFile listed("/vsimem/dir/image.OXW", pattern(5));
    MemFile unlisted("/vsimem/dir/other.OXW", pattern(5));

    // Without a listing, only the existence of the file decides.
    VsiStreamSource plain;
    EXPECT_EQ(plain.open("/vsimem/dir/missing.orx", std::ios::binary), nullptr);
    EXPECT_NE(plain.open(unlisted.path(), std::ios::binary), nullptr);

    // GDAL's listing names image.orx and image.OXW (any case).
    CPLStringList siblings;
    siblings.AddString("image.orx");
    // Differs in case from the file on purpose: the name has to match the listing, while the file
    // is opened under the path that was asked for.
    siblings.AddString("IMAGE.oxw");
    VsiStreamSource source(image.path(), siblings.List());
    EXPECT_NE(source.open(image.path(), std::ios::binary), nullptr);
    EXPECT_NE(source.open(listed.path(), std::ios::binary), nullptr);
    EXPECT_EQ(source.open(unlisted.path(), std::ios::binary), nullptr);
    // Files elsewhere are not judged by the listing.
    MemFile elsewhere("/vsimem/other/x.bin", pattern(3));
    EXPECT_NE(source.open(elsewhere.path(), std::ios::binary), nullptr);
}

TEST(VsiStreamSource, OpensAnOrvexFileFromMemoryAsFromDisk) {
    std::vector<uint8_t> pixels(97 * 61);
    // The values wrap at 256, so pixel 256 is 0 again.
    std::iota(pixels.begin(), pixels.end(), 0);
    Vantor::EncodeOptions options;
    options.targetRatio = 4;
    Vantor::OrvexWriter writer(options);
    writer.setNoData({9});
    Vantor::WriterGeoreference geo;
    geo.ulX = 10;
    geo.ulY = 20;
    geo.resX = geo.resY = 0.5;
    writer.setGeoreference(geo);
    std::ostringstream out;
    writer.write({pixels.data(), 97, 61, 1, 0}, out);
    const std::string bytes = out.str();
    // The bytes are copied by iterator, so zero bytes inside the encoded file do not cut it short.
    MemFile file("/vsimem/grey.orx", std::vector<uint8_t>(bytes.begin(), bytes.end()));

    Vantor::OrvexFile f(Vantor::FileSpecification(file.path(), std::make_shared<VsiStreamSource>()));
    EXPECT_EQ(f.width(), 97);
    EXPECT_EQ(f.height(), 61);
    EXPECT_EQ(f.numBands(), 1);
    EXPECT_TRUE(f.georeferenced());
    EXPECT_DOUBLE_EQ(f.ulX(), 10);
    EXPECT_DOUBLE_EQ(f.resY(), 0.5);
    // Has to be an ASSERT, because the next line reads through the pointer.
    ASSERT_NE(f.noData(), nullptr);
    EXPECT_EQ(f.noData()[0], 9);
    EXPECT_TRUE(f.metadata().contains("IMAGE::CREATION_DATE"));

    // A missing file fails with the library's own message.
    try {
        // The constructor itself must throw; if it returns, FAIL ends the test.
        Vantor::OrvexFile missing(
            Vantor::FileSpecification("/vsimem/none.orx", std::make_shared<VsiStreamSource>()));
        FAIL() << "opened a missing file";
    } catch (const Vantor::Exception& e) {
        EXPECT_EQ(Vantor::messageOf(e), "Error opening /vsimem/none.orx for read.");
    }
}

}  // namespace
