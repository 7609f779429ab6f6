// The host image object for one Orvex file: open, extent, georeference, bits per
// pixel, and drawing any part of the image onto a device context.
#pragma once

#include <cstdint>
#include <memory>

#include "buffer/geometry.h"
#include "platform/host_library.h"

namespace Vantor {
class OrvexFile;
class OrvexNavigator;
}  // namespace Vantor

// Bitmap information header with its 256-entry colour table right behind it, as
// StretchDIBits reads a BITMAPINFO.
struct OrvexBitmapInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
};

class OrvexImage : public Image {
    DECLARE_SERIAL(OrvexImage)
public:
    // Used by the class record's creation function: no path, nothing opened.
    OrvexImage();
    // Stores the path and registers the colour-space transformers; does not open.
    // A path that does not fit the host's path text is refused with ImageException
    // 1004.
    explicit OrvexImage(LPCSTR path);
    ~OrvexImage() override;

    void AssertValid() const override {}
    void Dump(CDumpContext&) const override {}
    // Opens the file. ImageException 1004 (thrown by pointer) when the path cannot
    // be opened or does not fit the host's path text; the library's exception
    // unchanged when the file is no valid Orvex file.
    void Open(LPCSTR path) override;
    void Invalidate() override {}
    // (0, 0, width, height); zeros before open.
    RECT GetExtent() const override;
    // The pixel-to-world transform, computed once; FALSE before open.
    BOOL GetGeoReference(ECoordinateSystem& cs) override;
    // 8 per band after open (8 grey, 24 colour); 0 before.
    int GetBitsPerPixel() const override;
    // Paints imageRect of the image into deviceRect of the context. Device-check
    // failures paint nothing; an incomplete palette read raises ImageException 1009,
    // an invalid rectangle or negative size GeometryException; every failure from
    // the view set-up to the blit is absorbed and paints nothing.
    void Draw(HDC hdc, const RECT& deviceRect, const ImageRect& imageRect, LPVOID hostArgument,
              Notifier* notifier) override;

    // Observers, for tests and tools that link the plug-in's code directly.
    bool isOpen() const { return file_ != nullptr; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t samplesPerPixel() const { return samplesPerPixel_; }
    int32_t coarsestWidth() const { return coarsestWidth_; }
    int32_t coarsestHeight() const { return coarsestHeight_; }
    int32_t dibBitCount() const { return dibBitCount_; }
    int32_t paletteColourCount() const { return paletteColourCount_; }
    int32_t deviceTechnology() const { return deviceTechnology_; }
    bool mapToPalette() const { return mapToPalette_; }
    bool flipRows() const { return flipRows_; }
    int32_t rowBytes() const { return rowBytes_; }
    HPALETTE palette() const { return palette_; }
    bool ownsPalette() const { return ownsPalette_; }
    const OrvexBitmapInfo& bitmapInfo() const { return bitmapInfo_; }
    const Vantor::OrvexNavigator* navigator() const { return navigator_.get(); }

private:
    void computeTransform();
    bool checkDevice(HDC hdc);
    int setUpPalette(HDC hdc, bool useHalftone);
    int setUpGreyPalette();
    void releasePalette();
    void decodeAndBlit(const RECT& deviceRect, int64_t w, int64_t h, const Vantor::RectangleD& world,
                       const Vantor::Dimension& output);
    int32_t mapPixelsToPalette();
    void blit(const RECT& deviceRect, int64_t w, int64_t h);
    void releaseBits();

    ECoordinateSystem transform_{};
    bool transformComputed_ = false;
    bool transformValid_ = false;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t samplesPerPixel_ = 0;
    int32_t imageBitsPerPixel_ = 0;
    int32_t bitsPerSample_ = 0;
    // Rendering state of one drawing operation.
    bool mapToPalette_ = false;
    int32_t paletteColourCount_ = 0;
    int32_t rowBits_ = 0;
    int32_t rowBytes_ = 0;
    int32_t bitmapWidth_ = 0;
    int32_t bitmapHeight_ = 0;
    int32_t deviceBitsPerPixel_ = 0;
    int32_t dibBitCount_ = 0;
    int32_t deviceTechnology_ = 0;
    HDC deviceContext_ = nullptr;
    bool flipRows_ = false;
    Notifier* notifier_ = nullptr;
    int32_t notifyCounter_ = 0;
    BYTE* bits_ = nullptr;
    BYTE* flippedBits_ = nullptr;
    int32_t coarsestWidth_ = 0;
    int32_t coarsestHeight_ = 0;
    std::unique_ptr<Vantor::OrvexFile> file_;
    std::unique_ptr<Vantor::OrvexNavigator> navigator_;
    HPALETTE palette_ = nullptr;
    bool ownsPalette_ = false;
    OrvexBitmapInfo bitmapInfo_{};
};
