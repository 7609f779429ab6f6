// Helper of bench/encode_quality.sh: converts an input image to PNM (optionally
// one channel as grey), counts its pixels, and computes the PSNR of two images,
// all through the project's own image reader; and writes large test mosaics.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "buffer/exception.h"
#include "tools/image_io.h"
#include "tools/image_metrics.h"

// Picks one of four commands by its name and argument count, runs it to the end and returns from
// inside its branch. Images are read whole into memory, while the mosaic output is produced one
// row at a time through a writer that must be opened, fed its rows in order and then committed.
// Failures in reading or writing arrive as exceptions and end in exit code 1. Unknown commands and
// mosaic sizes out of range give 2.
int main(int argc, char** argv) {
    using namespace orvex::io;
    try {
        if (argc >= 4 && !std::strcmp(argv[1], "topnm")) {
            RasterImage img = readImage(argv[2]);
            // An image that already has one band skips the reduction and is written as it was
            // read.
            if (argc >= 5 && !std::strcmp(argv[4], "--grey") && img.bands > 1) reduceToGrey(img, 0);
            writeImage(argv[3], img);
            return 0;
        }
        if (argc == 3 && !std::strcmp(argv[1], "samples")) {
            const RasterImage img = readImage(argv[2]);
            // Samples come first, then pixels: a 100 x 50 RGB image prints "15000 5000". The cast
            // on the width makes the whole product 64-bit.
            std::printf("%lld %lld\n", (long long)img.width * img.height * img.bands,
                        (long long)img.width * img.height);
            return 0;
        }
        if (argc == 6 && !std::strcmp(argv[1], "mosaic")) {
            // A photograph tiled with alternate mirroring (so that tiles meet
            // without edges) out to WIDTH x HEIGHT, written row by row.
            const RasterImage tile = readImage(argv[2]);
            const long w = std::strtol(argv[3], nullptr, 10), h = std::strtol(argv[4], nullptr, 10);
            // Text that is not a number parses as 0 and is refused here too. The upper limit also
            // keeps the later casts to int32_t exact.
            if (w <= 0 || h <= 0 || w > 1 << 20 || h > 1 << 20) {
                std::fprintf(stderr, "image_tool: mosaic sizes must lie between 1 and 2^20\n");
                return 2;
            }
            // Maps a non-negative coordinate into the tile, running forwards and then backwards.
            // With n = 4, the values 0 to 7 give 0 1 2 3 3 2 1 0, so the edge sample appears twice
            // where two tiles meet.
            auto fold = [](long v, long n) {
                const long period = 2 * n;
                const long m = v % period;
                return m < n ? m : period - 1 - m;
            };
            auto writer = makeImageWriter(argv[5]);
            writer->open(argv[5], int32_t(w), int32_t(h), tile.bands, nullptr);
            std::vector<uint8_t> row(size_t(w) * size_t(tile.bands));
            for (long y = 0; y < h; ++y) {
                // The source row depends only on y, so it is looked up once and reused for every
                // x.
                const uint8_t* src = tile.row(int32_t(fold(y, tile.height)));
                for (long x = 0; x < w; ++x) {
                    const uint8_t* p = src + size_t(fold(x, tile.width)) * size_t(tile.bands);
                    for (int32_t b = 0; b < tile.bands; ++b) row[size_t(x) * size_t(tile.bands) + size_t(b)] = p[b];
                }
                writer->writeRows(row.data(), 1, row.size());
            }
            // Reached only after every row was written; an exception on the way skips it.
            writer->commit();
            return 0;
        }
        if (argc == 4 && !std::strcmp(argv[1], "psnr")) {
            std::printf("%.3f\n", compareImages(readImage(argv[2]), readImage(argv[3])).psnr);
            return 0;
        }
    } catch (const Vantor::Exception& e) {
        // A null message is replaced because printing one through %s is undefined.
        std::fprintf(stderr, "image_tool: %s\n", e.getMessage() ? e.getMessage() : "error");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image_tool: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: image_tool topnm IN OUT [--grey] | samples IN | psnr A B |\n"
                 "       mosaic TILE WIDTH HEIGHT OUT\n");
    return 2;
}
