// PNM reading (P2, P3, P5, P6 with any maxval) and streaming PGM/PPM writing.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "buffer/exception.h"
#include "tools/image_io_internal.h"
#include "tools/output_file.h"

namespace orvex::io::detail {

namespace {

// Turns a PNM stream into an image of 8-bit samples, and writes such images as binary PGM or PPM.
// Reading takes the header numbers one at a time, checks them against the bytes left in the
// stream, and only then allocates and scales; ASCII samples pass through the same number parser.
// Writing starts with open, which puts out the header and keeps its length, because every later
// row offset is counted from it. Rows then go out in sequence, at given places, or through shared
// mappings whose address ranges a process-wide table holds for the SIGBUS handler. commit comes
// last and checks the mapped pixel total.
class PnmHeaderParser {
public:
    PnmHeaderParser(const std::string& path, std::istream& in) : path_(path), in_(in) {}

    // The next decimal header number, skipping white space and comments.
    int64_t number(const char* what) {
        // The character is only peeked at, so the one that ends the number stays in the stream.
        // readPnm relies on this to check the single separator after the maximum value.
        int c = skipSpace();
        if (c == EOF) fail(path_, std::string("the file is truncated in the PNM header (") + what + ").");
        if (!std::isdigit(c)) fail(path_, std::string("invalid PNM header: ") + what + " is not a number.");
        int64_t v = 0;
        while (c != EOF && std::isdigit(c)) {
            v = v * 10 + (c - '0');
            // Testing after each digit keeps v at or below 2^31 before the next multiplication, so
            // a long run of digits fails here and can't overflow the 64-bit value.
            if (v > (int64_t(1) << 31)) fail(path_, std::string("invalid PNM header: ") + what + " is too large.");
            in_.get();
            c = in_.peek();
        }
        return v;
    }

    // A sample of an ASCII PNM (no comments there, but tolerated).
    int64_t sample() { return number("sample"); }

private:
    // Returns the next significant character without consuming it, or EOF. A comment is eaten up
    // to its line end, which the next round then takes as ordinary white space, so comments and
    // blanks may alternate freely.
    int skipSpace() {
        for (;;) {
            int c = in_.peek();
            if (c == '#') {
                while (c != EOF && c != '\n' && c != '\r') {
                    in_.get();
                    c = in_.peek();
                }
            } else if (c != EOF && std::isspace(c)) {
                in_.get();
            } else {
                return c;
            }
        }
    }

    // Both members are references: the path and the stream must outlive the parser.
    const std::string& path_;
    std::istream& in_;
};

// Maps 0..maxval onto 0..255, rounding to nearest by adding half the divisor first. With maxval
// 15, a sample of 7 gives (7 * 255 + 7) / 15 = 119. Callers must reject v > maxval beforehand, or
// the result would not fit in a byte.
uint8_t scaleSample(uint32_t v, uint32_t maxval) {
    return maxval == 255 ? uint8_t(v) : uint8_t((uint64_t(v) * 255 + maxval / 2) / maxval);
}

}  // namespace

RasterImage readPnm(const std::string& path, std::istream& in, const ReadMonitor& monitor) {
    char magic[2] = {};
    in.read(magic, 2);
    if (in.gcount() != 2 || magic[0] != 'P') fail(path, "not a PNM image.");
    const char kind = magic[1];
    if (kind != '2' && kind != '3' && kind != '5' && kind != '6')
        fail(path, std::string("unsupported PNM type P") + kind + " (only P2, P3, P5 and P6).");
    const bool ascii = kind == '2' || kind == '3';
    const int32_t channels = (kind == '3' || kind == '6') ? 3 : 1;

    PnmHeaderParser header(path, in);
    int64_t width = header.number("width");
    int64_t height = header.number("height");
    int64_t maxval = header.number("maximum value");
    if (maxval < 1 || maxval > 65535) fail(path, "invalid PNM maximum value " + std::to_string(maxval) + ".");
    // Exactly one white-space character separates the header from the samples.
    if (!std::isspace(in.get())) fail(path, "invalid PNM header: no white space after the maximum value.");

    size_t bytes = checkedImageBytes(path, width, height, channels);
    // Samples take two bytes in the binary types as soon as maxval passes 255, while the image in
    // memory keeps one byte for each.
    const size_t bytesPerSample = maxval > 255 ? 2 : 1;

    // What is left of the file bounds what the samples can need, so a
    // truncated or lying header fails before the pixel memory is taken.
    std::streampos here = in.tellg();
    // The size comes from seeking to the end and back, so a stream that can't seek, such as a
    // pipe, is refused below.
    in.seekg(0, std::ios::end);
    std::streampos end = in.tellg();
    in.seekg(here);
    if (here < 0 || end < 0 || !in) fail(path, "cannot determine the file size.");
    uint64_t remaining = uint64_t(end - here);
    // For ASCII this is a lower bound: each sample needs at least one digit. For binary it is the
    // exact size, and bytes beyond it are left unread.
    uint64_t needed = ascii ? uint64_t(bytes) : uint64_t(bytes) * bytesPerSample;
    if (remaining < needed)
        fail(path, "the file is truncated (" + std::to_string(remaining) + " of " + std::to_string(needed) +
                       " sample bytes present).");

    RasterImage image;
    image.width = int32_t(width);
    image.height = int32_t(height);
    image.bands = channels;
    image.colorModel = channels == 1 ? ColorModel::Grey : ColorModel::RGB;
    image.pixels.resize(bytes);
    const uint32_t mv = uint32_t(maxval);

    if (ascii) {
        for (int32_t y = 0; y < image.height; ++y) {
            monitor.advance(y, image.height);
            uint8_t* out = image.row(y);
            for (size_t i = 0; i < image.rowBytes(); ++i) {
                int64_t v = header.sample();
                if (v > maxval) fail(path, "a PNM sample exceeds the maximum value.");
                out[i] = scaleSample(uint32_t(v), mv);
            }
        }
        return image;
    }

    const size_t rowSamples = image.rowBytes();
    // One row in file layout, reused for each row. With two-byte samples it is twice as long as
    // the image row it fills.
    std::vector<uint8_t> raw(rowSamples * bytesPerSample);
    for (int32_t y = 0; y < image.height; ++y) {
        if (y % 64 == 0) monitor.advance(y, image.height);
        in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
        // The earlier size check doesn't make this one redundant: a read can still fail, or the
        // file can shrink in the meantime.
        if (size_t(in.gcount()) != raw.size()) fail(path, "the file is truncated.");
        uint8_t* out = image.row(y);
        if (bytesPerSample == 1) {
            // At maxval 255 no byte can be out of range and scaling changes nothing, so the row is
            // copied whole. Smaller values need the check on each sample.
            if (mv == 255) {
                std::copy(raw.begin(), raw.end(), out);
            } else {
                for (size_t i = 0; i < rowSamples; ++i) {
                    if (raw[i] > mv) fail(path, "a PNM sample exceeds the maximum value.");
                    out[i] = scaleSample(raw[i], mv);
                }
            }
        } else {
            for (size_t i = 0; i < rowSamples; ++i) {
                // The high byte comes first. Bytes 1 and 44 make 300, which with maxval 1000
                // becomes (300 * 255 + 500) / 1000 = 77.
                uint32_t v = uint32_t(raw[2 * i]) << 8 | raw[2 * i + 1];
                if (v > mv) fail(path, "a PNM sample exceeds the maximum value.");
                out[i] = scaleSample(v, mv);
            }
        }
    }
    return image;
}

namespace {

// Writes into a mapped file fault (SIGBUS) when the file system cannot supply
// a page after all, e.g. when it filled up after the space check. Such a
// fault in a live mapping ends the process the way an interrupt does: the
// temporaries removed, the reason on stderr, status 1. Any other SIGBUS
// keeps its default effect.
constexpr int kMappingSlots = 256;
// A begin of 0 marks a free slot. The fields are atomic because threads claim and free slots while
// the handler may be reading them, and a signal handler must not take a lock.
std::atomic<uintptr_t> mappingBegin[kMappingSlots];
std::atomic<uintptr_t> mappingEnd[kMappingSlots];
// Composed when the handler is installed, since formatting text inside a signal handler isn't
// allowed; the handler only has to write it out.
char mappedWriteMessage[1024];

extern "C" void onMappedWriteFault(int sig, siginfo_t* info, void*) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (int i = 0; i < kMappingSlots; ++i) {
        const uintptr_t b = mappingBegin[i].load(), e = mappingEnd[i].load();
        // The range is half open, and a slot whose end is still 0 matches no address, so a
        // half-registered mapping is passed over.
        if (b && at >= b && at < e) {
            const ssize_t ignored = ::write(2, mappedWriteMessage, std::strlen(mappedWriteMessage));
            (void)ignored;
            removePendingTemporaries();
            // _exit runs no destructors or exit handlers, which could wait on locks or state that
            // the interrupted thread holds.
            _exit(1);
        }
    }
    ::signal(sig, SIG_DFL);  // the faulting access repeats and takes the default
}

void installMappedWriteFaultHandler(const std::string& path) {
    std::snprintf(mappedWriteMessage, sizeof mappedWriteMessage,
                  "orvex: Error writing %s: the file system could not take the data.\n",
                  path.c_str());
    struct sigaction sa {};
    sa.sa_sigaction = onMappedWriteFault;
    // SA_SIGINFO selects the three-argument handler, which needs si_addr to tell a fault in a
    // listed mapping from any other.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

int registerMapping(const void* base, size_t length) {
    for (int i = 0; i < kMappingSlots; ++i) {
        uintptr_t expected = 0;
        // The exchange succeeds only on a free slot, so two threads registering at once can't get
        // the same one. The end is stored afterwards, and until then the slot covers nothing.
        if (mappingBegin[i].compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(base))) {
            mappingEnd[i].store(reinterpret_cast<uintptr_t>(base) + length);
            return i;
        }
    }
    return -1;  // an unlisted mapping: a fault in it takes the default effect
}

void unregisterMapping(int slot) {
    if (slot < 0) return;
    // The end is cleared first, the reverse of registration: once begin is 0 another thread may
    // claim the slot, and a late store would wipe out its new end.
    mappingEnd[slot].store(0);
    mappingBegin[slot].store(0);
}

// Owns one mapping and unmaps it on destruction. base_ is the page-aligned start that munmap
// needs, while firstRow_ points at image row y_ somewhere inside the first page.
class PnmMappedRows final : public ImageWriter::MappedRows {
public:
    PnmMappedRows(void* base, size_t length, uint8_t* firstRow, int32_t y, size_t rowBytes)
        : base_(base), length_(length), firstRow_(firstRow), y_(y), rowBytes_(rowBytes),
          slot_(registerMapping(base, length)) {}
    ~PnmMappedRows() override {
        ::munmap(base_, length_);
        unregisterMapping(slot_);
    }

    // y counts from the top of the image, not of the mapping. The product is taken in ptrdiff_t
    // because a tall mapping can exceed 32 bits: 50000 rows of 60000 bytes are 3000000000.
    uint8_t* row(int32_t y) const override { return firstRow_ + ptrdiff_t(y - y_) * ptrdiff_t(rowBytes_); }
    size_t rowBytes() const override { return rowBytes_; }
    void release(int32_t y, int32_t count) override {
        // Only pages lying wholly inside the rows are dropped, as edge pages may hold neighbouring
        // rows still in use. With 4096-byte pages, a range from 5000 to 13000 shrinks to
        // 8192..12288, one page. The mapping is shared, so data already written stays with the
        // file and isn't discarded.
        const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
        const uintptr_t from = (reinterpret_cast<uintptr_t>(row(y)) + page - 1) / page * page;
        const uintptr_t to = reinterpret_cast<uintptr_t>(row(y + count)) / page * page;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }

private:
    void* base_;
    size_t length_;
    uint8_t* firstRow_;
    int32_t y_;
    size_t rowBytes_;
    int slot_;
};

class PnmWriter final : public ImageWriter {
public:
    void open(const std::string& path, int32_t width, int32_t height, int32_t bands,
              const GeoReference*) override {
        // The extension is compared in lower case, so .PGM counts as .pgm, and a mismatch fails
        // before the output file object is created.
        std::string ext = std::filesystem::path(path).extension().string();
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".pgm" && bands != 1) fail(path, "a .pgm file holds grey images only; use .ppm or .pnm.");
        if (ext == ".ppm" && bands != 3) fail(path, "a .ppm file holds RGB images only; use .pgm or .pnm.");
        progress_.open(path, width, height, bands);
        file_ = std::make_unique<OutputFile>(path);
        std::ostream& out = file_->stream();
        const std::string header = std::string(bands == 1 ? "P5" : "P6") + '\n' +
                                   std::to_string(width) + ' ' + std::to_string(height) + "\n255\n";
        out << header;
        // The rows go straight from the caller's memory to the file: the
        // header is flushed, and the stream is not used again.
        out.flush();
        check();
        // Offset of row 0 in the file. For a 640 x 480 RGB image the header is 3 + 7 + 5 = 15
        // bytes, so row y starts at 15 + y * 1920.
        headerBytes_ = header.size();
    }

    // A null result means mapping isn't possible and the caller has to write the rows another way;
    // a bad range or a failing mmap after successful preparation is an error instead.
    std::unique_ptr<MappedRows> mapRows(int32_t y, int32_t count) override {
        if (!progress_.isOpen()) throw Vantor::Exception("image writer: rows mapped before open.");
        if (y < 0 || count <= 0 || int64_t(y) + count > progress_.height())
            fail(progress_.path(), "rows mapped beyond the image.");
        if (!prepareMapping()) return nullptr;
        const size_t rowBytes = progress_.rowBytes();
        const uint64_t first = uint64_t(headerBytes_) + uint64_t(y) * rowBytes;
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        // mmap accepts only page-aligned offsets, so the mapping starts early and the difference
        // is added back to the pointer. With a 15-byte header, 1920-byte rows and 4096-byte pages,
        // row 10 lies at 19215, the mapping starts at 16384 and the row is 2831 bytes in. Two rows
        // then need 2831 + 3840 = 6671 bytes.
        const uint64_t start = first / page * page;
        const size_t length = size_t(first + uint64_t(count) * rowBytes - start);
        void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                            file_->descriptor(), off_t(start));
        if (base == MAP_FAILED)
            fail(progress_.path(), std::string("cannot map the file for writing: ") +
                                       std::strerror(errno) + ".");
        return std::make_unique<PnmMappedRows>(base, length,
                                               static_cast<uint8_t*>(base) + (first - start), y,
                                               rowBytes);
    }

    // The writer can't see stores into a mapping, so callers report finished pixels here. The
    // counter is atomic so that several threads may report at once.
    void addMappedPixels(int64_t pixels) override { mappedPixels_.fetch_add(pixels); }

    // Only a hint: a range outside the image, or a call before open, is ignored without an error.
    void allocateRows(int32_t y, int32_t count) override {
        if (!progress_.isOpen() || y < 0 || count <= 0 || int64_t(y) + count > progress_.height()) return;
        const uint64_t rowBytes = progress_.rowBytes();
        // A file system that cannot allocate ahead leaves it to the writes.
        (void)::fallocate(file_->descriptor(), 0, off_t(headerBytes_ + uint64_t(y) * rowBytes),
                          off_t(uint64_t(count) * rowBytes));
    }

    bool placesRows() const override { return true; }

    void placeRows(int32_t y, size_t offset, const uint8_t* rows, int32_t count, size_t stride,
                   size_t bytes) override {
        if (!progress_.isOpen()) throw Vantor::Exception("image writer: rows placed before open.");
        const size_t rowBytes = progress_.rowBytes();
        // offset is tested before the subtraction, which would otherwise wrap around in unsigned
        // arithmetic and let a huge bytes value through.
        if (y < 0 || count < 0 || int64_t(y) + count > progress_.height() || offset > rowBytes ||
            bytes > rowBytes - offset)
            fail(progress_.path(), "rows placed beyond the image.");
        const off_t at = off_t(headerBytes_) + off_t(y) * off_t(rowBytes) + off_t(offset);
        std::vector<iovec> parts;
        // Full rows without gaps are one contiguous block both in memory and in the file, so a
        // single part covers them.
        if (offset == 0 && bytes == rowBytes && stride == rowBytes) {
            parts.push_back({const_cast<uint8_t*>(rows), rowBytes * size_t(count)});
            writeAllAt(parts, at);
            return;
        }
        for (int32_t i = 0; i < count; ++i) {
            // Partial rows have gaps between them in the file, so each needs its own write. The
            // part is built anew each time because writeAllAt uses up the entries it is given. For
            // the right half of a 640-pixel RGB image, offset 960, row 1 goes to 15 + 1920 + 960 =
            // 2895.
            parts.assign(1, {const_cast<uint8_t*>(rows + size_t(i) * stride), bytes});
            writeAllAt(parts, at + off_t(i) * off_t(rowBytes));
        }
    }

    void writeRows(const uint8_t* rows, int32_t count, size_t stride) override {
        progress_.beginRows(count, stride);
        const size_t rowBytes = progress_.rowBytes();
        std::vector<iovec> parts;
        if (stride == rowBytes) {
            parts.push_back({const_cast<uint8_t*>(rows), rowBytes * size_t(count)});
        } else {
            // Padding between rows exists only in memory. One part for each row skips it, and the
            // rows still land back to back in the file.
            for (int32_t i = 0; i < count; ++i)
                parts.push_back({const_cast<uint8_t*>(rows + size_t(i) * stride), rowBytes});
        }
        // The position comes from the count of rows already written, which endRows advances only
        // after the whole batch has succeeded.
        writeAllAt(parts, off_t(headerBytes_) + off_t(progress_.rowsWritten()) * off_t(rowBytes));
        progress_.endRows(count);
    }

    void commit() override {
        if (const int64_t pixels = mappedPixels_.load()) {
            // Mapped and sequential rows can't be mixed: once pixels are reported, no row may have
            // come through writeRows and the total must equal width * height, 307200 for 640 x
            // 480. The row count is then set to full height ahead of beforeCommit.
            if (progress_.rowsWritten() != 0 ||
                pixels != int64_t(progress_.width()) * progress_.height())
                fail(progress_.path(), "only part of the image was written.");
            progress_.endRows(progress_.height());
        }
        progress_.beforeCommit();
        file_->commit();
    }

    bool storesGeoReference() const override { return false; }
    ImageFormat format() const override { return ImageFormat::PNM; }

private:
    void check() {
        if (!file_->stream()) fail(progress_.path(), "cannot write the data.");
    }

    // Writes the parts one after the other from file offset `at`, resuming
    // after short writes.
    void writeAllAt(std::vector<iovec>& parts, off_t at) {
        size_t first = 0;
        while (first < parts.size()) {
            // The system limits the number of parts in one call, so a longer list goes out in
            // several rounds.
            const int n = int(std::min<size_t>(parts.size() - first, IOV_MAX));
            ssize_t w = ::pwritev(file_->descriptor(), parts.data() + first, n, at);
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(progress_.path(), std::string("cannot write the data: ") + std::strerror(errno) + ".");
            }
            // No progress on a non-empty part would repeat forever, so it counts as an error; an
            // empty part may rightly give 0.
            if (w == 0 && parts[first].iov_len > 0) fail(progress_.path(), "cannot write the data.");
            at += off_t(w);
            // Moves past what was written. With parts of 1920 bytes and w = 2500, the first is
            // finished and the second advances by 580, leaving 1340 for the next call.
            while (w > 0 && first < parts.size()) {
                const size_t used = std::min<size_t>(size_t(w), parts[first].iov_len);
                parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + used;
                parts[first].iov_len -= used;
                w -= ssize_t(used);
                if (parts[first].iov_len == 0) ++first;
            }
            while (first < parts.size() && parts[first].iov_len == 0) ++first;
        }
    }

    // Once, before the first mapping: the file takes its final size. False
    // when the file cannot be mapped, or the file system does not show room
    // for the whole image (a mapped write that finds no room faults, where an
    // ordinary write fails with a message): rows then go in order.
    bool prepareMapping() {
        // Several threads may ask for their first mapping together; the lock lets one of them
        // prepare while the others wait for its answer.
        std::lock_guard<std::mutex> lock(mapMutex_);
        if (mapState_ == 0) {
            // Set to failed in advance, so each early return below leaves that answer behind and
            // later calls don't try again.
            mapState_ = -1;
            const uint64_t size =
                uint64_t(headerBytes_) + uint64_t(progress_.rowBytes()) * uint64_t(progress_.height());
            struct statvfs fs {};
            if (::fstatvfs(file_->descriptor(), &fs) != 0 ||
                uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize) < size)
                return false;
            // The file must have its full length before it is mapped, since touching a page beyond
            // the end of the file raises SIGBUS.
            if (::ftruncate(file_->descriptor(), off_t(size)) != 0) return false;
            // Some file systems refuse shared writable mappings. A one-byte trial finds this out
            // here, where falling back to ordinary writes is still possible.
            void* probe = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, file_->descriptor(), 0);
            if (probe == MAP_FAILED) return false;
            ::munmap(probe, 1);
            // Installed before mapRows creates its mapping, so no row is stored through one
            // without the handler in place.
            installMappedWriteFaultHandler(progress_.path());
            mapState_ = 1;
        }
        return mapState_ == 1;
    }

    WriterProgress progress_;
    std::unique_ptr<OutputFile> file_;
    size_t headerBytes_ = 0;
    std::mutex mapMutex_;
    int mapState_ = 0;  // 0 not tried, 1 mappable, -1 not
    std::atomic<int64_t> mappedPixels_{0};
};

}  // namespace

std::unique_ptr<ImageWriter> makePnmWriter() { return std::make_unique<PnmWriter>(); }

}  // namespace orvex::io::detail
