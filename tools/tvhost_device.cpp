// Device contexts for tvhost: kinds, creation, PNG output.
#include "tools/tvhost_device.h"

#include <stdexcept>

namespace tvhost {

namespace {

// Compares texts rather than numbers, so only the plain spelling passes: "24" returns 24, while
// "024" and "+24" are refused. The full device text is passed along just for the error message.
int parseBits(const std::string& text, const std::string& bits, std::initializer_list<int> allowed) {
    for (int b : allowed)
        if (bits == std::to_string(b)) return b;
    throw std::invalid_argument("--device " + text + ": unsupported depth '" + bits + "'");
}

}  // namespace

std::string DeviceSpec::name() const {
    switch (kind) {
    case Display: return "display:" + std::to_string(bitsPerPixel);
    case Printer: return colour ? "printer" : "printer:mono";
    case Metafile: return "metafile:" + std::to_string(bitsPerPixel);
    case EnhancedMetafile: return "emf:" + std::to_string(bitsPerPixel);
    }
    return "?";
}

// Splits at the first colon and lets the defaults of DeviceSpec stand for whatever is left out.
// "emf:8" gives an enhanced metafile of depth 8; "display" and "display:" both keep depth 24; in
// "display:8:1" the argument is "8:1", which parseBits refuses.
DeviceSpec parseDevice(const std::string& text) {
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    DeviceSpec spec;
    if (kind == "display") {
        spec.kind = DeviceSpec::Display;
        if (!arg.empty()) spec.bitsPerPixel = parseBits(text, arg, {1, 4, 8, 16, 24, 32});
    } else if (kind == "printer") {
        spec.kind = DeviceSpec::Printer;
        // Mono changes colour and depth together, so the two fields agree. The spellings "colour"
        // and "color" are accepted and mean the same as a plain "printer".
        if (arg == "mono") {
            spec.colour = false;
            spec.bitsPerPixel = 1;
        } else if (!arg.empty() && arg != "colour" && arg != "color") {
            throw std::invalid_argument("--device " + text + ": a printer is 'printer' or 'printer:mono'");
        }
    } else if (kind == "metafile" || kind == "emf") {
        spec.kind = kind == "emf" ? DeviceSpec::EnhancedMetafile : DeviceSpec::Metafile;
        if (!arg.empty()) spec.bitsPerPixel = parseBits(text, arg, {1, 4, 8, 16, 24, 32});
    } else {
        throw std::invalid_argument("--device " + text +
                                    ": expected display[:BITS], printer, printer:mono, metafile[:BITS] "
                                    "or emf[:BITS]");
    }
    return spec;
}

#if !defined(_WIN32)  // Windows devices: tvhost_device_win32.cpp
Device::Device(const DeviceSpec& spec, int width, int height) : spec_(spec), width_(width), height_(height) {
    switch (spec.kind) {
    case DeviceSpec::Display: hdc_ = tvcore::createDisplayDC(width, height, spec.bitsPerPixel); break;
    case DeviceSpec::Printer: hdc_ = tvcore::createPrinterDC(width, height, spec.colour); break;
    case DeviceSpec::Metafile:
        hdc_ = tvcore::createMetafileDC(tvcore::MetafileKind::Standard, width, height, spec.bitsPerPixel);
        break;
    case DeviceSpec::EnhancedMetafile:
        hdc_ = tvcore::createMetafileDC(tvcore::MetafileKind::Enhanced, width, height, spec.bitsPerPixel);
        break;
    }
    // Creation failure shows up as a null handle for every kind. Throwing here means the
    // destructor does not run, and at this point there is nothing for it to release.
    if (!hdc_)
        throw std::invalid_argument("cannot make a " + spec.name() + " device of " + std::to_string(width) + "x" +
                                    std::to_string(height) + " pixels");
}

Device::~Device() {
    // The context goes first, because a GDI palette should not be deleted while it is still
    // selected into one.
    if (hdc_) DeleteDC(hdc_);
    if (halftone_) DeleteObject(halftone_);
}

void Device::selectHalftonePalette() {
    // Does nothing for devices without a palette, and nothing on a second call, which would
    // otherwise lose the first palette's handle.
    if (spec_.kind != DeviceSpec::Display || spec_.bitsPerPixel > 8 || halftone_) return;
    halftone_ = CreateHalftonePalette(hdc_);
    // If no palette can be made, the display simply keeps the one it has.
    if (!halftone_) return;
    // Selecting must precede realising, since RealizePalette acts on the palette currently
    // selected.
    SelectPalette(hdc_, halftone_, FALSE);
    RealizePalette(hdc_);
}

void Device::savePNG(const std::string& path) const {
    std::string error;
    bool ok;
    if (spec_.kind == DeviceSpec::Metafile || spec_.kind == DeviceSpec::EnhancedMetafile) {
        // A metafile holds recorded calls rather than pixels, so it needs a display of the same
        // size to be played onto before there is a frame buffer to save.
        HDC target = tvcore::createDisplayDC(width_, height_, 24);
        if (!target) throw std::runtime_error("cannot make a display to play the metafile back onto");
        ok = playMetafileAndSave(target, path, error);
        // Freed before the result is examined, so the failure path below does not leak it. That is
        // why playMetafileAndSave reports failure by return value and error text.
        DeleteDC(target);
    } else {
        ok = tvcore::saveFramebufferPNG(hdc_, path, &error);
    }
    if (!ok) throw std::runtime_error(error.empty() ? "cannot write " + path : error);
}

bool Device::playMetafileAndSave(HDC target, const std::string& path, std::string& error) const {
    // When playback fails nothing is written, and the error text set here becomes the message
    // savePNG throws.
    if (!tvcore::playMetafile(hdc_, target)) {
        error = "cannot play the metafile back for " + path;
        return false;
    }
    return tvcore::saveFramebufferPNG(target, path, &error);
}

#endif

}  // namespace tvhost
