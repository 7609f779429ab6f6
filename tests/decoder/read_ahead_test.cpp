// Read-ahead hints of a decode: every read of the file's data comes after a
// hint that covers where it starts, a small region is told only a small part
// of the file, and a source that takes no hints decodes the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "decoder/orvex_decoder.h"
#include "file/file_specification.h"
#include "file/orvex_file.h"
#include "file/read_ahead.h"
#include "tests/support/byte_builder.h"
#include "tests/support/decode_fixture.h"
#include "tests/support/decode_harness.h"
#include "tests/support/test_paths.h"

namespace {

using namespace Vantor;

// What happened on the file, in order: hints and reads.
struct Event {
    // False marks a read; reads and hints share one struct so that a single vector keeps their
    // order relative to each other.
    bool hint = false;
    uint64_t offset = 0, length = 0;
};

// A file in memory, read without a buffer of its own so that every read the
// decoder's buffers make is seen, taking hints.
class RecordingBuffer final : public std::streambuf, public ReadAhead {
public:
    // The log is shared with the source that opened this stream, so it can still be read after the
    // decoder has closed the stream.
    RecordingBuffer(std::shared_ptr<const std::string> bytes, std::shared_ptr<std::vector<Event>> log)
        : bytes_(std::move(bytes)), log_(std::move(log)) {}

    // Pushed into the same vector as the reads, so a hint's place in it shows which reads it came
    // before.
    void willNeed(uint64_t offset, uint64_t length) override {
        log_->push_back({true, offset, length});
    }

protected:
    // Offers a get area of a single character, logged as a read of length 1. at_ already points
    // past that character while it is still unread, which the seek and block read below have to
    // allow for.
    int_type underflow() override {
        if (at_ >= bytes_->size()) return traits_type::eof();
        log_->push_back({false, at_, 1});
        one_ = (*bytes_)[at_++];
        setg(&one_, &one_, &one_ + 1);
        return traits_type::to_int_type(one_);
    }
    // Serves a block in two parts: first the character that underflow left unread, which is
    // already in the log, then the rest straight from the bytes as one logged read.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::streamsize done = 0;
        if (gptr() < egptr() && n > 0) {
            *s = *gptr();
            gbump(1);
            done = 1;
        }
        // A seek may leave at_ beyond the end, because seekpos sets no upper limit. The inner min
        // then makes the remainder 0, where a plain subtraction of unsigned sizes would wrap to a
        // huge count.
        const size_t take = std::min<size_t>(size_t(n - done), bytes_->size() - std::min(at_, bytes_->size()));
        if (take > 0) {
            log_->push_back({false, at_, take});
            std::memcpy(s + done, bytes_->data() + at_, take);
            at_ += take;
        }
        return done + std::streamsize(take);
    }
    // For a move from the current position, the unread character is taken off at_. After underflow
    // at offset 10, at_ is 11 and one character is pending, so the base is 10; a position query,
    // which is a move by 0, answers 10 as well.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::end ? off_type(bytes_->size())
                                                          : off_type(at_) - (egptr() - gptr());
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        // A negative target fails and leaves both the position and the get area as they were.
        if (off_type(pos) < 0) return pos_type(off_type(-1));
        at_ = size_t(off_type(pos));
        // Without dropping the get area, the next read would start with the character from the old
        // position.
        setg(nullptr, nullptr, nullptr);
        return pos;
    }

private:
    std::shared_ptr<const std::string> bytes_;
    std::shared_ptr<std::vector<Event>> log_;
    size_t at_ = 0;
    char one_ = 0;
};

class RecordingSource final : public StreamSource {
public:
    RecordingSource(std::string bytes, bool takesHints)
        : bytes_(std::make_shared<const std::string>(std::move(bytes))), takesHints_(takesHints) {}

    // The path is ignored. Each call gives a new stream at offset 0 over the same bytes, and all
    // hint-taking streams write to the one log.
    std::unique_ptr<std::istream> open(const std::string&, std::ios::openmode) const override {
        struct Stream : std::istream {
            // The base is initialised before the member, so b.get() is read before b is moved
            // from. The istream only borrows the buffer; the member owns it for as long as the
            // stream lives.
            explicit Stream(std::unique_ptr<std::streambuf> b) : std::istream(b.get()), buffer(std::move(b)) {}
            std::unique_ptr<std::streambuf> buffer;
        };
        if (takesHints_) return std::make_unique<Stream>(std::make_unique<RecordingBuffer>(bytes_, log));
        // A plain stringbuf does not implement ReadAhead and writes nothing to the log.
        auto plain = std::make_unique<std::stringbuf>(*bytes_, std::ios::in);
        return std::make_unique<Stream>(std::move(plain));
    }

    std::shared_ptr<std::vector<Event>> log = std::make_shared<std::vector<Event>>();

private:
    std::shared_ptr<const std::string> bytes_;
    bool takesHints_;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReadAheadHints : public ::testing::Test {
protected:
    void SetUp() override {
        orvex_test::DecodeFixtureOptions o;
        o.width = 1000;
        o.height = 700;
        o.bands = 3;
        o.levels = 3;
        o.blockSize = 128;
        o.codeBlockWidth = 32;
        o.codeBlockHeight = 24;  // taller than some strips: resumed code blocks
        fixture = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string());
        bytes = readAll(fixture.path);
        ASSERT_GT(bytes.size(), size_t(20000));
    }

    orvex_test::DecodeResult decode(const std::shared_ptr<RecordingSource>& source, bool whole) {
        OrvexFile file(FileSpecification(fixture.path, source), kDBMediumModel);
        // Hints given while opening are dropped too, so a test sees just the events of runDecode.
        source->log->clear();  // what opening the file read
        orvex_test::DecodeRequest r;
        r.stripHeight = 16;
        if (!whole) {
            r.wholeImage = false;
            // The corners are inclusive: columns 420 to 519 and rows 300 to 379, which is 100 x 80
            // pixels.
            r.region = Rectangle(420, 300, 519, 379);
        }
        return orvex_test::runDecode(file, r);
    }

    orvex_test::DecodeFixture fixture;
    std::string bytes;
};

// Where the stored data (band headers and code blocks) begins: the file's
// header, subband headers and records come before it.
uint64_t dataStart(const orvex_test::DecodeFixture& fixture) {
    OrvexFile file{FileSpecification(fixture.path)};
    const DBInfo& db = file.database();
    // The largest value is the neutral start for a minimum. If no record had a data offset, it
    // would be returned as it is, the test below would skip its reads, and its count of reads
    // would fail.
    uint64_t first = UINT64_MAX;
    for (int32_t s = 0; s < db.numSubbands(); ++s)
        for (auto it = db.create_iterator(s, Region(0, db.subbandWidth(s) - 1, 0, db.subbandHeight(s) - 1));
             it->current(); it->next())
            for (int32_t b = 0; b < it->current()->numBands(); ++b)
                if (const uint32_t at = it->current()->band(b).recordOffset; at != 0)
                    first = std::min<uint64_t>(first, at);
    return first;
}

// Replays the log in order. The list of ranges holds just the hints met so far, so a hint that
// arrives after its read does not count.
TEST_F(ReadAheadHints, EveryReadOfTheDataStartsInAnEarlierHint) {
    const uint64_t start = dataStart(fixture);
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole image" : "region");
        auto source = std::make_shared<RecordingSource>(bytes, true);
        decode(source, whole);
        std::vector<std::pair<uint64_t, uint64_t>> told;
        size_t reads = 0;
        for (const Event& e : *source->log) {
            if (e.hint) {
                EXPECT_GT(e.length, 0u);
                told.emplace_back(e.offset, e.offset + e.length);
                continue;
            }
            if (e.offset < start) continue;
            ++reads;
            // Just the first byte of a read has to be covered: a read of 4096 bytes at 5000 passes
            // with a hint for 4000 to 6000.
            const bool covered = std::any_of(told.begin(), told.end(), [&](const auto& t) {
                return e.offset >= t.first && e.offset < t.second;
            });
            EXPECT_TRUE(covered) << "read of " << e.length << " bytes at " << e.offset
                                 << " was not told ahead";
        }
        // Keeps the test from passing on a log with hardly any reads of the data in it.
        EXPECT_GT(reads, 10u);
    }
}

// Bytes of the ranges, counting overlaps once.
uint64_t unionBytes(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    // Sorted by start, the ranges can be summed in one sweep, with reach as the end of what is
    // counted so far.
    std::sort(ranges.begin(), ranges.end());
    uint64_t bytes = 0, reach = 0;
    for (const auto& [a, b] : ranges) {
        if (b <= reach) continue;
        // For 0-10, 5-20 and 8-12 this adds 10, then 20 - 10 = 10; the third ends before reach and
        // is skipped, giving 20.
        bytes += b - std::max(a, reach);
        reach = b;
    }
    return bytes;
}

TEST_F(ReadAheadHints, ASmallRegionIsToldOnlyASmallPartOfTheFile) {
    auto source = std::make_shared<RecordingSource>(bytes, true);
    decode(source, false);
    std::vector<std::pair<uint64_t, uint64_t>> told, read;
    for (const Event& e : *source->log)
        (e.hint ? told : read).emplace_back(e.offset, std::min<uint64_t>(e.offset + e.length, bytes.size()));
    const uint64_t toldBytes = unionBytes(told), readBytes = unionBytes(read);
    // 100 x 80 of 1000 x 700 pixels, with the filter margins of every level:
    // no more is told than the decode reads (its buffers read ahead a little).
    EXPECT_GT(toldBytes, 0u);
    EXPECT_LE(toldBytes, readBytes);
    // The region is 8000 of 700000 pixels, about 1.1 %, so a quarter of the file leaves ample room
    // for margins and whole code blocks.
    EXPECT_LT(toldBytes, bytes.size() / 4) << toldBytes << " of " << bytes.size() << " bytes told";
}

TEST_F(ReadAheadHints, ASourceWithoutHintsDecodesTheSame) {
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole image" : "region");
        const auto told = decode(std::make_shared<RecordingSource>(bytes, true), whole);
        const auto plain = decode(std::make_shared<RecordingSource>(bytes, false), whole);
        EXPECT_EQ(told.pixels, plain.pixels);
        // Two empty results would compare equal, so the pixels must also be there.
        EXPECT_FALSE(told.pixels.empty());
    }
}

}  // namespace
