// Helper of bench/encode_quality.sh: converts an input image to PNM (optionally
// one channel as grey), counts its pixels, and computes the PSNR of two images,
// all through the project's own image reader.
#include <cstdio>
#include <cstring>
#include <exception>

#include "buffer/exception.h"
#include "tools/image_io.h"
#include "tools/image_metrics.h"

int main(int argc, char** argv) {
    using namespace orvex::io;
    try {
        if (argc >= 4 && !std::strcmp(argv[1], "topnm")) {
            RasterImage img = readImage(argv[2]);
            if (argc >= 5 && !std::strcmp(argv[4], "--grey") && img.bands > 1) reduceToGrey(img, 0);
            writeImage(argv[3], img);
            return 0;
        }
        if (argc == 3 && !std::strcmp(argv[1], "samples")) {
            const RasterImage img = readImage(argv[2]);
            std::printf("%lld %lld\n", (long long)img.width * img.height * img.bands,
                        (long long)img.width * img.height);
            return 0;
        }
        if (argc == 4 && !std::strcmp(argv[1], "psnr")) {
            std::printf("%.3f\n", compareImages(readImage(argv[2]), readImage(argv[3])).psnr);
            return 0;
        }
    } catch (const Vantor::Exception& e) {
        std::fprintf(stderr, "image_tool: %s\n", e.getMessage() ? e.getMessage() : "error");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "image_tool: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: image_tool topnm IN OUT [--grey] | samples IN | psnr A B\n");
    return 2;
}
