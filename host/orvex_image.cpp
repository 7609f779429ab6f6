// The host image object: construction, open, extent, georeference, bits per pixel.
#include "host/orvex_image.h"

#include <cstdio>
#include <cstring>

#include "buffer/exception.h"
#include "color/transformer_registry.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "host/draw_sizing.h"

// The host's serialization re-creates image objects through this record.
IMPLEMENT_SERIAL_NAMED(OrvexImage, Image, 1, "Orvex")

OrvexImage::OrvexImage() = default;

OrvexImage::OrvexImage(LPCSTR path) {
    // The host's path text has a fixed capacity: a longer path is refused rather
    // than cut, since a cut path would name another file.
    if (!SetPath(path)) throw new ImageException(Vantor::kHostErrorCannotOpen, this);
    Vantor::registerStandardTransformers();
}

OrvexImage::~OrvexImage() {
    releasePalette();
    releaseBits();
}

void OrvexImage::Open(LPCSTR path) {
    if (!path || std::strlen(path) >= kPathCapacity)
        throw new ImageException(Vantor::kHostErrorCannotOpen, this);
    if (FILE* probe = std::fopen(path, "r")) {
        std::fclose(probe);
    } else {
        throw new ImageException(Vantor::kHostErrorCannotOpen, this);
    }

    // Both objects are made before any field changes, so a failed open leaves the
    // image as it was.
    auto file = std::make_unique<Vantor::OrvexFile>(Vantor::FileSpecification(path), 0);
    auto navigator = std::make_unique<Vantor::OrvexNavigator>(*file);

    const Vantor::Dimension coarsest = OrvexDraw::coarsestSize(file->width(), file->height(), file->numLevels());
    width_ = file->width();
    height_ = file->height();
    samplesPerPixel_ = file->numBands();
    coarsestWidth_ = coarsest.width();
    coarsestHeight_ = coarsest.height();
    bitsPerSample_ = 8;
    navigator_ = std::move(navigator);
    file_ = std::move(file);
    // A new file has a transform of its own.
    transformComputed_ = false;
    transformValid_ = false;
    transform_ = ECoordinateSystem{};
    SetPath(path);  // fits: checked above

    if (samplesPerPixel_ < 3) {
        for (int i = 0; i < 256; ++i) {
            const BYTE v = BYTE(i);
            bitmapInfo_.colours[i] = RGBQUAD{v, v, v, v};
        }
    }
}

RECT OrvexImage::GetExtent() const { return RECT{0, 0, width_, height_}; }

void OrvexImage::computeTransform() {
    if (transformComputed_ || !file_) return;
    transformComputed_ = true;
    if (file_->georeferenced()) {
        transform_.originX = file_->ulX() - 0.5 * file_->resX();
        transform_.originY = file_->ulY() + 0.5 * file_->resY();
        transform_.scaleX = file_->resX();
        transform_.scaleY = -file_->resY();
    } else {
        transform_.originX = -0.5;
        transform_.originY = double(height_) - 0.5;
        transform_.scaleX = 1.0;
        transform_.scaleY = -1.0;
    }
    transform_.valid = true;
    transformValid_ = true;
}

BOOL OrvexImage::GetGeoReference(ECoordinateSystem& cs) {
    computeTransform();
    if (transformValid_) cs = transform_;
    return transformValid_ ? TRUE : FALSE;
}

int OrvexImage::GetBitsPerPixel() const { return bitsPerSample_ * samplesPerPixel_; }
