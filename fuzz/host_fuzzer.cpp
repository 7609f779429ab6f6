// Fuzz target: the plug-in as the host drives it. The factory creates an image
// object for the input (written to a file of this process, since the host hands
// the plug-in paths), the object opens it and draws a part of it, chosen by the
// last bytes of the input, onto a small stand-in display, printer or metafile.
//
// Beyond "no crash, no hang, no leak" it checks that every draw, painted or
// not, gives back its bitmap pages and GDI objects.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "buffer/exception.h"
#include "fuzz/fuzz_support.h"
#include "host/orvex_factory.h"
#include "platform/host_library.h"
#include "platform/standin.h"

namespace {

// Device kind, device width and height, the part of the image as four
// fractions, flags.
constexpr size_t kTrailer = 8;

std::filesystem::path& inputPath() {
    static std::filesystem::path path;
    return path;
}

void removeInputDir() {
    std::error_code ec;
    std::filesystem::remove_all(inputPath().parent_path(), ec);
}

HDC makeDevice(uint8_t kind, int w, int h) {
    switch (kind % 7) {
        case 0: return tvcore::createDisplayDC(w, h, 24);
        case 1: return tvcore::createDisplayDC(w, h, 8);
        case 2: return tvcore::createDisplayDC(w, h, 16);
        case 3: return tvcore::createPrinterDC(w, h, true);
        case 4: return tvcore::createPrinterDC(w, h, false);
        case 5: return tvcore::createMetafileDC(tvcore::MetafileKind::Standard, w, h, 24);
        default: return tvcore::createMetafileDC(tvcore::MetafileKind::Enhanced, w, h, 8);
    }
}

class CountingNotifier : public Notifier {
public:
    void Notify() override { ++calls; }
    int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvex_fuzz::applyFuzzLimits();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orvex-fuzz-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    inputPath() = dir / "input.orx";
    std::atexit(removeInputDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvex_fuzz::Trailer t(data, size, kTrailer);
    {
        std::ofstream out(inputPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(t.body()), std::streamsize(t.bodySize()));
        if (!out) orvex_fuzz::fault("cannot write the input file " + inputPath().string());
    }
    const std::string path = inputPath().string();
    const uint8_t kind = t.u8();
    const int devW = t.range(1, 160), devH = t.range(1, 120);
    const uint8_t fx0 = t.u8(), fy0 = t.u8(), fx1 = t.u8(), fy1 = t.u8();
    const uint8_t flags = t.u8();

    const size_t pages = tvcore::liveVirtualAllocationCount();
    const size_t gdi = tvcore::liveGdiObjectCount();
    OrvexFactory factory;
    std::unique_ptr<Image> image(factory.CreateImage(path.c_str()));
    if (!image) return 0;
    try {
        image->Open(path.c_str());
    } catch (CException* e) {
        e->Delete();
        return 0;
    } catch (const Vantor::Exception& e) {
        if (!e.getMessage() || !*e.getMessage()) orvex_fuzz::fault("open: exception without a message");
        return 0;
    }

    // A part of the image in its continuous pixel coordinates (top has the
    // larger y), from a corner up to the whole image and a little beyond;
    // flag bit 0 reverses it, which the host must refuse.
    // Its extent is capped at 512 pixels a side: an image without levels to
    // reduce is decoded at full resolution, and each input should take
    // milliseconds.
    const RECT extent = image->GetExtent();
    const double w = extent.right, h = extent.bottom;
    const double spanW = std::min(w, 512.0), spanH = std::min(h, 512.0);
    ImageRect rect;
    rect.left = w * (double(fx0) / 256.0) - (flags & 2 ? spanW * 0.1 : 0.0);
    rect.right = rect.left + spanW * (double(fx1) + 1.0) / 200.0;
    rect.bottom = h * (double(fy0) / 256.0);
    rect.top = rect.bottom + spanH * (double(fy1) + 1.0) / 200.0;
    if (flags & 1) std::swap(rect.top, rect.bottom);
    ECoordinateSystem cs;
    image->GetGeoReference(cs);
    (void)image->GetBitsPerPixel();

    HDC dc = makeDevice(kind, devW, devH);
    if (!dc) orvex_fuzz::fault("the stand-in refused a device");
    CountingNotifier notifier;
    const RECT device{int(flags >> 4) % 8, int(flags >> 2) % 4, int(flags >> 4) % 8 + devW - 1,
                      int(flags >> 2) % 4 + devH - 1};
    try {
        image->Draw(dc, device, rect, nullptr, &notifier);
    } catch (CException* e) {
        e->Delete();
    } catch (const Vantor::Exception& e) {
        if (!e.getMessage() || !*e.getMessage()) orvex_fuzz::fault("draw: exception without a message");
    }
    if (std::getenv("ORVEX_FUZZ_VERBOSE")) {
        int painted = 0;
        for (const auto& b : tvcore::blitLog(dc)) painted += b.result != 0;
        std::fprintf(stderr, "  draw: %d blits painted, %d notifications\n", painted, notifier.calls);
    }
    DeleteDC(dc);
    image.reset();
    if (tvcore::liveVirtualAllocationCount() != pages)
        orvex_fuzz::fault("a draw did not release its bitmap pages");
    if (tvcore::liveGdiObjectCount() != gdi) orvex_fuzz::fault("a draw left GDI objects behind");
    return 0;
}
