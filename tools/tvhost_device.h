// The device contexts tvhost draws on: parsing "--device" texts, making the context
// of the chosen kind, and saving what was painted as PNG.
#pragma once

#include <string>

#if defined(_WIN32)
#include "platform/win32.h"
#include "tools/rgb_png.h"
#else
#include "platform/standin.h"
#endif

namespace tvhost {

struct DeviceSpec {
    enum Kind { Display, Printer, Metafile, EnhancedMetafile };
    Kind kind = Display;
    int bitsPerPixel = 24;  // display depth, or the reference depth of a metafile
    bool colour = true;     // printers: colour or two-colour
    // The --device text it was parsed from, normalised ("display:24", "printer:mono").
    std::string name() const;
};

// "display[:1|4|8|16|24|32]", "printer", "printer:mono", "metafile[:BITS]",
// "emf[:BITS]". Throws std::invalid_argument naming the text.
DeviceSpec parseDevice(const std::string& text);

// A device context of the requested kind and size, deleted with the object.
class Device {
public:
    Device(const DeviceSpec& spec, int width, int height);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    HDC hdc() const { return hdc_; }
    const DeviceSpec& spec() const { return spec_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Selects a halftone palette into a display of 8 bits or less, as a map
    // application realises its own palette before drawing.
    void selectHalftonePalette();
#if defined(_WIN32)
    // What was painted, rows top first. A metafile ends its recording here and is
    // played back onto a fresh 24-bit display of the same size.
    RgbImage pixels();
    // Writes pixels() as an 8-bit RGB PNG. Throws std::runtime_error naming the
    // file on failure; nothing is left at path then.
    void savePNG(const std::string& path);
#else
    // Writes what was painted as an 8-bit RGB PNG; a metafile is first played back
    // onto a fresh 24-bit display of the same size. Throws std::runtime_error
    // naming the file on failure; nothing is left at path then.
    void savePNG(const std::string& path) const;
#endif

private:
    bool playMetafileAndSave(HDC target, const std::string& path, std::string& error) const;

    DeviceSpec spec_;
    int width_;
    int height_;
    HDC hdc_ = nullptr;
    HPALETTE halftone_ = nullptr;
#if defined(_WIN32)
    // A display is a memory context over a DIB section of its own.
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previousBitmap_ = nullptr;
    void* bits_ = nullptr;
#endif
};

}  // namespace tvhost
