// PNM reading (P2, P3, P5, P6 with any maxval) and streaming PGM/PPM writing.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "buffer/exception.h"
#include "tools/image_io_internal.h"
#include "tools/output_file.h"

namespace orvex::io::detail {

namespace {

class PnmHeaderParser {
public:
    PnmHeaderParser(const std::string& path, std::istream& in) : path_(path), in_(in) {}

    // The next decimal header number, skipping white space and comments.
    int64_t number(const char* what) {
        int c = skipSpace();
        if (c == EOF) fail(path_, std::string("the file is truncated in the PNM header (") + what + ").");
        if (!std::isdigit(c)) fail(path_, std::string("invalid PNM header: ") + what + " is not a number.");
        int64_t v = 0;
        while (c != EOF && std::isdigit(c)) {
            v = v * 10 + (c - '0');
            if (v > (int64_t(1) << 31)) fail(path_, std::string("invalid PNM header: ") + what + " is too large.");
            in_.get();
            c = in_.peek();
        }
        return v;
    }

    // A sample of an ASCII PNM (no comments there, but tolerated).
    int64_t sample() { return number("sample"); }

private:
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

    const std::string& path_;
    std::istream& in_;
};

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
    const size_t bytesPerSample = maxval > 255 ? 2 : 1;

    // What is left of the file bounds what the samples can need, so a
    // truncated or lying header fails before the pixel memory is taken.
    std::streampos here = in.tellg();
    in.seekg(0, std::ios::end);
    std::streampos end = in.tellg();
    in.seekg(here);
    if (here < 0 || end < 0 || !in) fail(path, "cannot determine the file size.");
    uint64_t remaining = uint64_t(end - here);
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
    std::vector<uint8_t> raw(rowSamples * bytesPerSample);
    for (int32_t y = 0; y < image.height; ++y) {
        if (y % 64 == 0) monitor.advance(y, image.height);
        in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
        if (size_t(in.gcount()) != raw.size()) fail(path, "the file is truncated.");
        uint8_t* out = image.row(y);
        if (bytesPerSample == 1) {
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
                uint32_t v = uint32_t(raw[2 * i]) << 8 | raw[2 * i + 1];
                if (v > mv) fail(path, "a PNM sample exceeds the maximum value.");
                out[i] = scaleSample(v, mv);
            }
        }
    }
    return image;
}

namespace {

class PnmWriter final : public ImageWriter {
public:
    void open(const std::string& path, int32_t width, int32_t height, int32_t bands,
              const GeoReference*) override {
        std::string ext = std::filesystem::path(path).extension().string();
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".pgm" && bands != 1) fail(path, "a .pgm file holds grey images only; use .ppm or .pnm.");
        if (ext == ".ppm" && bands != 3) fail(path, "a .ppm file holds RGB images only; use .pgm or .pnm.");
        progress_.open(path, width, height, bands);
        file_ = std::make_unique<OutputFile>(path);
        std::ostream& out = file_->stream();
        out << (bands == 1 ? "P5" : "P6") << '\n' << width << ' ' << height << "\n255\n";
        // The rows go straight from the caller's memory to the file: the
        // header is flushed, and the stream is not used again.
        out.flush();
        check();
    }

    void writeRows(const uint8_t* rows, int32_t count, size_t stride) override {
        progress_.beginRows(count, stride);
        const size_t rowBytes = progress_.rowBytes();
        if (stride == rowBytes) {
            writeAll(rows, rowBytes * size_t(count));
        } else {
            for (int32_t i = 0; i < count; ++i) writeAll(rows + size_t(i) * stride, rowBytes);
        }
        progress_.endRows(count);
    }

    void commit() override {
        progress_.beforeCommit();
        file_->commit();
    }

    bool storesGeoReference() const override { return false; }
    ImageFormat format() const override { return ImageFormat::PNM; }

private:
    void check() {
        if (!file_->stream()) fail(progress_.path(), "cannot write the data.");
    }

    void writeAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(file_->descriptor(), p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(progress_.path(), std::string("cannot write the data: ") + std::strerror(errno) + ".");
            }
            p += w;
            n -= size_t(w);
        }
    }

    WriterProgress progress_;
    std::unique_ptr<OutputFile> file_;
};

}  // namespace

std::unique_ptr<ImageWriter> makePnmWriter() { return std::make_unique<PnmWriter>(); }

}  // namespace orvex::io::detail
