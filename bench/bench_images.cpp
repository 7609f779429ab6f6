// Test images of the codec comparison, made from the bundled samples: the
// grey map (one channel) and a large RGB mosaic of both samples, tiled with
// flips so that neighbouring tiles join without seams and no two adjacent
// tiles are alike. Output is PNM, written row by row.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "tools/image_io.h"

namespace {

using orvex::io::RasterImage;

// Sample (x, y) of `img` as RGB, mirrored back and forth across the image's
// edges so that a plane tiled with it is continuous.
const uint8_t* mirroredPixel(const RasterImage& img, int64_t x, int64_t y) {
    auto fold = [](int64_t v, int64_t n, bool& flipped) {
        const int64_t period = 2 * n;
        int64_t m = v % period;
        flipped = m >= n;
        return flipped ? period - 1 - m : m;
    };
    bool fx = false, fy = false;
    const int64_t sx = fold(x, img.width, fx), sy = fold(y, img.height, fy);
    return img.row(int32_t(sy)) + size_t(sx) * size_t(img.bands);
}

int mosaic(const char* out, int64_t side, const char* photoPath, const char* mapPath) {
    RasterImage photo = orvex::io::readImage(photoPath);
    RasterImage map = orvex::io::readImage(mapPath);
    orvex::io::reduceToGrey(map, 0);
    if (photo.bands != 3) throw Vantor::Exception(std::string(photoPath) + ": not an RGB image");
    FILE* f = std::fopen(out, "wb");
    if (!f) throw Vantor::Exception(std::string(out) + ": cannot create");
    std::fprintf(f, "P6\n%lld %lld\n255\n", (long long)side, (long long)side);
    // Columns of the plane alternate between a band of the photograph and a
    // band of the map, each mirrored across its edges; the bands are as wide
    // as their image and the rows of the map bands are shifted by half a map
    // height so that the seams of the two kinds do not line up.
    const int64_t bandWidth = photo.width + map.width;
    std::vector<uint8_t> row(size_t(side) * 3);
    for (int64_t y = 0; y < side; ++y) {
        for (int64_t x = 0; x < side; ++x) {
            const int64_t cell = x / bandWidth, within = x % bandWidth;
            uint8_t* p = row.data() + size_t(x) * 3;
            if (within < photo.width) {
                const uint8_t* s = mirroredPixel(photo, within + cell * 517, y + cell * 389);
                p[0] = s[0];
                p[1] = s[1];
                p[2] = s[2];
            } else {
                const uint8_t* s =
                    mirroredPixel(map, within - photo.width + cell * 211, y + map.height / 2);
                p[0] = p[1] = p[2] = s[0];
            }
        }
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) {
            std::fclose(f);
            throw Vantor::Exception(std::string(out) + ": write failed");
        }
    }
    if (std::fclose(f) != 0) throw Vantor::Exception(std::string(out) + ": write failed");
    return 0;
}

int grey(const char* in, const char* out) {
    RasterImage img = orvex::io::readImage(in);
    orvex::io::reduceToGrey(img, 0);
    orvex::io::writeImage(out, img);
    return 0;
}

int topnm(const char* in, const char* out) {
    orvex::io::writeImage(out, orvex::io::readImage(in));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 6 && !std::strcmp(argv[1], "mosaic"))
            return mosaic(argv[2], std::atoll(argv[3]), argv[4], argv[5]);
        if (argc == 4 && !std::strcmp(argv[1], "grey")) return grey(argv[2], argv[3]);
        if (argc == 4 && !std::strcmp(argv[1], "topnm")) return topnm(argv[2], argv[3]);
    } catch (const Vantor::Exception& e) {
        std::fprintf(stderr, "bench_images: %s\n", Vantor::messageOf(e).c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_images: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: bench_images mosaic OUT.ppm SIDE PHOTO MAP | grey IN OUT.pgm | "
                 "topnm IN OUT.ppm\n");
    return 2;
}
