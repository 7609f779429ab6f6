// 8-bit RGB PNG writing and reading over zlib.
#include "tools/rgb_png.h"

#include <zlib.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tvhost {

namespace {

// Turns an RGB pixel buffer into a PNG file and back, with zlib doing the compression and the
// checksums. The writer builds the whole file in memory as signature, IHDR, one IDAT and IEND,
// then saves it under a temporary name and renames it. The reader loads the whole file, walks its
// chunks, inflates the joined IDAT data in one call and undoes the row filters from top to bottom,
// because a row can depend on the one above it.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Larger images are refused when reading, before anything is allocated.
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

// Most significant byte first, as PNG stores its integers: 258 becomes 0, 0, 1, 2.
void putBE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

uint32_t getBE32(const uint8_t* p) {
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would
    // not fit after moving 24 bits.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    putBE32(out, uint32_t(data.size()));
    // Marked after the length field, because the chunk's CRC covers the type and the data but not
    // the length.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBE32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

long processId() {
#if defined(_WIN32)
    return long(_getpid());
#else
    return long(getpid());
#endif
}

int paeth(int a, int b, int c) {
    // Picks the neighbour closest to a + b - c, ties going to a, then b. With a = 10, b = 20, c =
    // 12 the estimate is 18, the distances are 8, 2 and 6, and b wins.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

bool writeRgbPng(const std::string& path, const RgbImage& image, std::string& error) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != size_t(image.width) * size_t(image.height) * 3) {
        error = "cannot write " + path + ": no image to write";
        return false;
    }
    const size_t stride = size_t(image.width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((stride + 1) * size_t(image.height));
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);  // no filter
        raw.insert(raw.end(), image.rgb.begin() + std::ptrdiff_t(size_t(y) * stride),
                   image.rgb.begin() + std::ptrdiff_t(size_t(y + 1) * stride));
    }
    // Room for the worst case; compress2 replaces packedSize with the length really used, and
    // packed is cut to it below.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6) != Z_OK) {
        error = "cannot write " + path + ": compression failed";
        return false;
    }
    packed.resize(packedSize);

    std::vector<uint8_t> file(std::begin(kSignature), std::end(kSignature));
    std::vector<uint8_t> header;
    putBE32(header, uint32_t(image.width));
    putBE32(header, uint32_t(image.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
    putChunk(file, "IHDR", header);
    putChunk(file, "IDAT", packed);
    putChunk(file, "IEND", {});

    // A name of this process's own beside the target, so that writers of the same
    // path do not share one.
    const std::string temp = path + ".tmp" + std::to_string(processId());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        // Closing flushes the buffered bytes, so the test below also sees a write that fails late,
        // and the file is closed before the rename.
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::remove(temp.c_str());
        error = "cannot write " + path + ": " + ec.message();
        return false;
    }
    return true;
}

bool readRgbPng(const std::string& path, RgbImage& image, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open for reading");
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return fail("not a PNG file");

    uint32_t width = 0, height = 0;
    int channels = 0;
    std::vector<uint8_t> packed;
    for (size_t at = 8;;) {
        // 12 bytes are the length, type and CRC around a chunk's data. Each accepted chunk ends
        // within the file, so at never passes file.size() and this subtraction cannot wrap.
        if (file.size() - at < 12) return fail("truncated PNG file");
        const uint32_t length = getBE32(&file[at]);
        if (length > file.size() - at - 12) return fail("truncated PNG chunk");
        const uint8_t* type = &file[at + 4];
        const uint8_t* data = &file[at + 8];
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length != 13) return fail("bad PNG header");
            width = getBE32(data);
            height = getBE32(data + 4);
            if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[12] != 0)
                return fail("only 8-bit RGB or RGBA PNG files without interlace are read here");
            channels = data[9] == 2 ? 3 : 4;
            if (width == 0 || height == 0 || uint64_t(width) * height > kMaxPixels)
                return fail("unsupported PNG size");
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // Several IDAT chunks are pieces of a single zlib stream, so they are joined before
            // inflating.
            packed.insert(packed.end(), data, data + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += 12 + size_t(length);
    }
    if (channels == 0) return fail("PNG file without header");
    const size_t stride = size_t(width) * size_t(channels);
    std::vector<uint8_t> raw((stride + 1) * height);
    uLongf rawSize = uLongf(raw.size());
    if (uncompress(raw.data(), &rawSize, packed.data(), uLong(packed.size())) != Z_OK || rawSize != raw.size())
        return fail("damaged PNG image data");

    // The row above the first one counts as all zeros.
    std::vector<uint8_t> previous(stride, 0), row(stride);
    image.width = int(width);
    image.height = int(height);
    image.rgb.assign(size_t(width) * height * 3, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* src = &raw[y * (stride + 1) + 1];
        for (size_t i = 0; i < stride; ++i) {
            // The left neighbour lies a whole pixel back, and counts as 0 in a row's first pixel.
            const int a = i >= size_t(channels) ? row[i - size_t(channels)] : 0;
            const int b = previous[i];
            const int c = i >= size_t(channels) ? previous[i - size_t(channels)] : 0;
            int predicted;
            switch (filter) {
            case 0: predicted = 0; break;
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: predicted = paeth(a, b, c); break;
            default: return fail("bad PNG row filter");
            }
            // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
            row[i] = uint8_t(src[i] + predicted);
        }
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(&image.rgb[(size_t(y) * width + x) * 3], &row[size_t(x) * size_t(channels)], 3);
        // The finished row becomes the row above; the old buffer is overwritten by the next row.
        previous.swap(row);
    }
    return true;
}

}  // namespace tvhost
