// Seed-corpus generator for the fuzz targets: real files written by the
// project's encoder over a spread of sizes, level counts, bands, block and
// code-block layouts and metadata, their truncations and bit flips, decode
// requests appended for the decode target, and raw code-block streams for
// the Huffman target.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "encoder/code_block_writer.h"
#include "encoder/huffman_builder.h"
#include "encoder/level_plan.h"
#include "encoder/orvex_writer.h"
#include "fuzz/decode_request.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Separates an image from the world file text that the open target puts beside it.
constexpr const char* kWorldFileSeparator = "#OXW\n";

struct Shape {
    int32_t width, height, bands, levels, blockSize, codeBlock;
    bool dither, georef, noData;
};

// A deterministic picture: gradients, an edge and some noise, so that every
// subband gets nonzero coefficients.
Bytes picture(int32_t w, int32_t h, int32_t bands, uint32_t seed) {
    Bytes p(size_t(w) * size_t(h) * size_t(bands));
    uint32_t s = seed * 2654435761u + 1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t b = 0; b < bands; ++b) {
                s = s * 1103515245u + 12345u;
                int v = (x * 255) / std::max(1, w - 1) / (b + 1) + (y * 97) / std::max(1, h) +
                        ((x > w / 2) ? 40 : 0) + int((s >> 16) % 23);
                p[(size_t(y) * size_t(w) + size_t(x)) * size_t(bands) + size_t(b)] = uint8_t(v & 255);
            }
    return p;
}

Bytes encode(const Shape& s, uint32_t seed) {
    Vantor::EncodeOptions o;
    o.levels = s.levels;
    o.blockSize = s.blockSize;
    o.codeBlockWidth = s.codeBlock;
    o.codeBlockHeight = s.codeBlock;
    o.binWidth = 6.0f;
    o.dither = s.dither;
    o.threads = 1;
    Vantor::OrvexWriter writer(o);
    writer.setCreationDate("2024-01-01T00:00:00Z");
    writer.setInput("PNM", "seed.pgm", 1234.0);
    if (s.georef) {
        Vantor::WriterGeoreference g;
        g.ulX = 500000.5;
        g.ulY = 4100000.5;
        g.resX = 2.0;
        g.resY = 2.0;
        g.horizontalUnits = 9001;
        g.epsg = 32633;
        writer.setGeoreference(g);
    }
    if (s.noData) writer.setNoData(Bytes(size_t(s.bands), 0));
    const Bytes px = picture(s.width, s.height, s.bands, seed);
    Vantor::EncodeSource src;
    src.pixels = px.data();
    src.width = s.width;
    src.height = s.height;
    src.bands = s.bands;
    std::ostringstream out;
    writer.write(src, out);
    const std::string bytes = out.str();
    return Bytes(bytes.begin(), bytes.end());
}

void save(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + (dir / name).string());
}

Bytes withRequest(Bytes file, const orvex_fuzz::DecodeRequest& r) {
    r.appendTo(file);
    return file;
}

// Requests that cover the whole image at each level, a corner, a view past
// the edges, magnification and several strip heights.
std::vector<orvex_fuzz::DecodeRequest> requestsFor(const Shape& s) {
    std::vector<orvex_fuzz::DecodeRequest> list;
    auto add = [&](int model, int scale, int x0, int y0, int w, int h, int strip, int flags) {
        orvex_fuzz::DecodeRequest r;
        r.model = uint8_t(model);
        r.scale = int8_t(scale);
        r.x0 = int16_t(x0);
        r.y0 = int16_t(y0);
        r.width = uint16_t(std::max(0, std::min(w, orvex_fuzz::DecodeRequest::kMaxView) - 1));
        r.height = uint16_t(std::max(0, std::min(h, orvex_fuzz::DecodeRequest::kMaxView) - 1));
        r.stripHeight = uint8_t(strip);
        r.flags = uint8_t(flags);
        list.push_back(r);
    };
    add(0, 0, 0, 0, s.width, s.height, 0, 0);
    add(1, 0, 0, 0, s.width, s.height, 16, 3);
    add(3, 0, s.width / 3, s.height / 4, s.width / 2 + 1, s.height / 2 + 1, 7, 0);
    for (int level = 1; level <= s.levels; ++level)
        add(level % 4, level, 0, 0, s.width >> level, s.height >> level, 5, level & 1);
    add(0, 0, -5, -3, s.width + 10, s.height + 6, 3, 1);
    add(2, -1, 2, 2, 40, 33, 9, 0);
    add(0, s.levels + 1, 0, 0, 4, 4, 0, 0);
    return list;
}

// Draw trailers of the host target: device kind, device width and height,
// the part of the image (four fractions) and flags.
std::vector<Bytes> drawsFor(size_t i) {
    std::vector<Bytes> list;
    for (uint8_t kind = 0; kind < 7; ++kind) {
        if ((kind + i) % 2 && kind > 1) continue;
        list.push_back({kind, uint8_t(39 + kind * 13), uint8_t(29 + kind * 9), 0, 0,
                        uint8_t(199 - kind), 199, uint8_t(kind << 4)});
    }
    list.push_back({0, 99, 79, 64, 64, 20, 30, 2});   // a small part, past the left edge
    list.push_back({1, 29, 19, 10, 10, 240, 240, 0});  // more than the whole image
    list.push_back({0, 49, 49, 0, 0, 199, 199, 1});    // reversed rectangle
    return list;
}

Bytes truncated(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

Bytes flipped(Bytes b, size_t at, uint8_t mask) {
    if (!b.empty()) b[at % b.size()] ^= mask;
    return b;
}

// Raw Huffman-target inputs: a real table and stream in decoder mode, and
// round-trip inputs.
void huffmanSeeds(const fs::path& dir) {
    int n = 0;
    for (int32_t w : {1, 7, 16, 33})
        for (int32_t h : {1, 5, 16}) {
            std::vector<int32_t> idx(size_t(w) * size_t(h), 0);
            for (size_t i = 0; i < idx.size(); ++i) {
                const int k = int(i * 7 + size_t(w) * 3 + size_t(h)) % 29;
                idx[i] = k < 14 ? 0 : k < 20 ? k - 17 : k < 24 ? (k - 20) * 90 : k < 26 ? -300 * k : 1;
            }
            if (w * h > 100) idx[idx.size() / 2] = 32768;
            Vantor::HuffmanTable t;
            const Bytes stream = Vantor::encodeCodeBlock(idx.data(), w, w, h, &t);
            // Plain decodes, then with the skipping and pair tables, then
            // side by side (the last leaving one part way).
            Bytes in{uint8_t(n % 4 == 0 ? 0 : n % 4 == 1 ? 0x06 : n % 4 == 2 ? 0x0E : 0x1E)};
            in.insert(in.end(), t.counts.begin(), t.counts.end());
            in.insert(in.end(), t.values.begin(), t.values.end());
            const uint8_t cw = uint8_t(w - 1), ch = uint8_t(h - 1);
            // code-block size, wanted x0, y0, extents, split row, flags (no added marker)
            in.insert(in.end(), {cw, ch, uint8_t(w / 3), uint8_t(h / 2), uint8_t(w), uint8_t(h),
                                 uint8_t(h / 3), uint8_t(n % 2 ? 0x80 : 0x12)});
            in.insert(in.end(), stream.begin(), stream.end());
            in.insert(in.end(), {0xFF, 0xA3});
            save(dir, "stream_" + std::to_string(n++), in);
        }
    // Round-trip mode: frequencies then indices.
    for (int k = 0; k < 6; ++k) {
        Bytes in{1, uint8_t(3 + k * 40)};
        for (int i = 0; i < 3 + k * 40; ++i) in.insert(in.end(), {uint8_t(i * 37 + k), uint8_t(i), uint8_t(k * 11), uint8_t(i % 9)});
        in.insert(in.end(), {uint8_t(5 + k * 7), uint8_t(3 + k * 5), uint8_t(k)});
        for (int i = 0; i < 300; ++i) in.push_back(uint8_t(i * 113 + k * 7));
        save(dir, "roundtrip_" + std::to_string(k), in);
    }
}

void be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Crafted regression inputs, each for a fault the corpus manifest names.
void regressionFiles(const fs::path& dir) {
    // decode/shared_empty_runs: 1024 one-coefficient code blocks that all
    // point at one stream of 16 KiB of empty runs before its value. Each
    // code block read the whole stream (the work grows with the square of
    // the file size); now the first is refused.
    Bytes f = {'o', 'r', 'v', 'x', 1, 0, 0};
    be32(f, 1);   // bands
    be32(f, 0);   // levels
    be32(f, 32);  // width
    be32(f, 32);  // height
    be32(f, 33);  // subband 0's header, behind 6 bytes with no metadata pointer
    f.insert(f.end(), 6, 0);
    f.insert(f.end(), {0xFF, 0xAC, 0, 0});
    be32(f, 1);  // one block
    be32(f, 61);  // its band header
    for (uint32_t v : {0u, 0u, 31u, 31u}) be32(f, v);  // x0, y0, x1, y1
    f.insert(f.end(), {0xFF, 0xAA, 2});
    f.insert(f.end(), 15, 0);
    f.insert(f.end(), {0, 181});          // code 0: empty run, code 1: +1
    f.insert(f.end(), {0x3F, 0x80, 0, 0});  // bin width 1.0
    be32(f, 1);
    be32(f, 1);  // code blocks of 1 x 1
    const uint32_t stream = uint32_t(f.size() + 1024 * 4);
    for (int k = 0; k < 1024; ++k) be32(f, stream);
    f.insert(f.end(), {0xFF, 0xA3});
    f.insert(f.end(), 16384, 0);
    f.insert(f.end(), {0x80, 0xFF, 0xD9, 0, 0, 0, 0});
    orvex_fuzz::DecodeRequest r;
    r.width = 31;
    r.height = 31;
    save(dir / "decode", "shared_empty_runs", withRequest(f, r));
}

int run(const fs::path& out, bool small) {
    std::vector<Shape> shapes = {
        {1, 1, 1, 0, 256, 0, true, false, false},
        {5, 3, 1, 0, 16, 0, false, false, false},
        {9, 9, 1, 1, 16, 8, true, true, false},
        {17, 12, 3, 1, 16, 0, true, false, true},
        {33, 20, 1, 2, 16, 8, false, true, false},
        {40, 40, 4, 2, 32, 16, true, false, false},
        {64, 48, 3, 3, 32, 0, true, true, true},
    };
    if (!small) {
        shapes.insert(shapes.end(), {
                                        {100, 37, 1, 3, 16, 8, true, true, true},
                                        {128, 128, 3, 4, 64, 32, false, false, false},
                                        {200, 150, 3, 5, 256, 0, true, true, false},
                                        {257, 129, 1, 5, 64, 16, true, false, true},
                                        {300, 200, 4, 4, 128, 64, true, true, false},
                                    });
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
        Shape s = shapes[i];
        s.levels = std::min(s.levels, Vantor::maxExactLevels(s.width, s.height));
        const Bytes file = encode(s, uint32_t(i + 1));
        const std::string base = "seed" + std::to_string(i);
        save(out / "open", base + ".orx", file);
        // The same image with a world file beside it.
        if (!s.georef) {
            Bytes w = file;
            const std::string world = std::string(kWorldFileSeparator) + "0.5\n0\n0\n-0.5\n100.25\n200.75\n";
            w.insert(w.end(), world.begin(), world.end());
            save(out / "open", base + "_world", w);
        }
        const std::vector<orvex_fuzz::DecodeRequest> requests = requestsFor(s);
        for (size_t r = 0; r < requests.size(); ++r)
            save(out / "decode", base + "_r" + std::to_string(r), withRequest(file, requests[r]));
        const std::vector<Bytes> draws = drawsFor(i);
        for (size_t d = 0; d < draws.size(); ++d) {
            if (small && d % 3 != i % 3) continue;
            const Bytes& draw = draws[d];
            Bytes b = file;
            b.insert(b.end(), draw.begin(), draw.end());
            save(out / "host", base + "_d" + std::to_string(d), b);
        }
        if (small && i > 3) continue;
        // Damage: truncations across every structure and single bit flips.
        const size_t cuts[] = {0, 4, 22, 27, 40, file.size() / 3, file.size() / 2, file.size() - 3, file.size() - 1};
        for (size_t c : cuts) {
            save(out / "open", base + "_cut" + std::to_string(c), truncated(file, c));
            if (!small) save(out / "decode", base + "_cut" + std::to_string(c), withRequest(truncated(file, c), requestsFor(s)[0]));
        }
        for (int f = 0; f < (small ? 4 : 16); ++f) {
            const size_t at = 7 + size_t(f) * 131 % file.size();
            const Bytes b = flipped(file, at, uint8_t(1u << (f % 8)));
            save(out / "open", base + "_flip" + std::to_string(f), b);
            save(out / "decode", base + "_flip" + std::to_string(f), withRequest(b, requestsFor(s)[size_t(f) % 3]));
        }
    }
    huffmanSeeds(out / "huffman");
    std::printf("make_fuzz_corpus: seeds written to %s\n", out.string().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out;
    bool small = false;
    bool regressions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--small") {
            small = true;
        } else if (a == "--regressions") {
            regressions = true;
        } else if (a == "-h" || a == "--help") {
            std::printf(
                "usage: %s [--small | --regressions] OUTDIR\n"
                "Writes seed inputs for the fuzz targets into OUTDIR/open, OUTDIR/decode,\n"
                "OUTDIR/huffman and OUTDIR/host. --small writes the compact set kept in\n"
                "fuzz/corpus; --regressions writes the crafted files of tests/corpus instead.\n",
                argv[0]);
            return 0;
        } else {
            out = a;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "make_fuzz_corpus: no output directory (see --help)\n");
        return 2;
    }
    try {
        if (regressions) {
            regressionFiles(out);
            return 0;
        }
        return run(out, small);
    } catch (const Vantor::Exception& e) {
        std::fprintf(stderr, "make_fuzz_corpus: %s\n", Vantor::messageOf(e).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_fuzz_corpus: %s\n", e.what());
    }
    return 1;
}
