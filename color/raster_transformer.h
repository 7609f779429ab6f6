// Raster-level transformers: the two rasters, their colour tables and the four range
// values, and the driver that walks both rasters through one pixel converter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffer/clut.h"
#include "buffer/exception.h"
#include "buffer/image_transformer.h"
#include "buffer/raster.h"

namespace Vantor {

// Holds the source and destination rasters (D and S are their sample types).
template <typename D, typename S>
class RasterTransformer : public ImageTransformer {
public:
    // The setters only store their arguments, in any order; nothing is checked or converted until
    // transform(), which reads them all again on every run.
    void setDestination(void* data, int32_t width, int32_t height, int32_t rowBytes,
                        const ImageBufferInfo& info) override {
        destination_ = Raster<D>(data, width, height, rowBytes, info);
    }
    void setDestinationClut(const Clut& clut) override { destinationClut_ = clut; }
    void setSource(const void* data, int32_t width, int32_t height, int32_t rowBytes,
                   const ImageBufferInfo& info) override {
        // The source is only read; Raster is a view over mutable memory for both sides.
        source_ = Raster<S>(const_cast<void*>(data), width, height, rowBytes, info);
    }
    // A table without entries counts as no table: transform() then takes the raster's samples as
    // colours, not as indices.
    void setSourceClut(const Clut& clut) override { sourceClut_ = clut; }
    void setSourceWindow(float window) override { sourceWindow_ = window; }
    void setSourceLevel(float level) override { sourceLevel_ = level; }
    void setDestinationWindow(float window) override { destinationWindow_ = window; }
    void setDestinationLevel(float level) override { destinationLevel_ = level; }

    // A view of the raster as last set; the pixels stay in the caller's memory.
    const Raster<S>& source() const { return source_; }
    const Raster<D>& destination() const { return destination_; }

protected:
    Raster<S> source_;
    Clut sourceClut_;
    Raster<D> destination_;
    Clut destinationClut_;
    // Windows use kRangeNotSet as their "not set" mark, levels use 0, so a level of exactly 0
    // leaves the range where it is.
    float sourceWindow_ = kRangeNotSet;
    float sourceLevel_ = 0.0f;
    float destinationWindow_ = kRangeNotSet;
    float destinationLevel_ = 0.0f;
};

// A raster transformer for one pixel converter class.
template <typename Op>
class BasicRasterTransformer : public RasterTransformer<typename Op::Dst, typename Op::Src> {};

// Owns one converter and runs it over the overlap of the two rasters. The converter
// is called directly (not through a virtual call) in the pixel loop.
template <typename Op>
class ColorSpaceTransformer : public BasicRasterTransformer<Op> {
    using D = typename Op::Dst;
    using S = typename Op::Src;

public:
    // Its ranges and scale are those of the latest transform(), since the setters here do not
    // reach the converter.
    const Op& converter() const { return op_; }

    void transform() override {
        Raster<D>& dst = this->destination_;
        Raster<S>& src = this->source_;
        if (!dst.data()) throw NullPointerException();
        if (!src.data()) throw NullPointerException();
        // With a table, the raster holds indices and the colours are in the table entries. Both
        // compatibility checks come before init, so a mismatch throws with the converter and the
        // pixels unchanged.
        const bool srcTable = this->sourceClut_.hasEntries();
        const bool dstTable = this->destinationClut_.hasEntries();
        if (srcTable && !indexable(src.info(), this->sourceClut_))
            throw InvalidArgumentException("Source raster type incompatible with lookup table");
        if (dstTable && !indexable(dst.info(), this->destinationClut_))
            throw InvalidArgumentException(
                "Destination raster type incompatible with lookup table");

        // The converter must be set up for the samples it really handles: table entries where
        // there is a table, raster pixels otherwise.
        op_.init(dstTable ? this->destinationClut_.info() : dst.info(),
                 srcTable ? this->sourceClut_.info() : src.info());
        // Must follow init, which resets both ranges to full scale and would discard a window or
        // level applied earlier.
        applyRanges();

        // Only the common top-left area is converted; destination pixels beyond it keep their
        // contents.
        const int32_t rows = std::min(src.height(), dst.height());
        const int32_t cols = std::min(src.width(), dst.width());
        const int32_t sStep = src.pixelStride(), dStep = dst.pixelStride();
        if (!srcTable && !dstTable) {
            for (int32_t r = 0; r < rows; ++r) {
                const S* s = src.row(r);
                D* d = dst.row(r);
                // Chosen at compile time. A convertRow whose parameters no longer fit these
                // arguments gives no error; the slower pixel loop takes over.
                if constexpr (requires { op_.convertRow(d, dStep, s, sStep, cols); })
                    op_.convertRow(d, dStep, s, sStep, cols);
                else
                    for (int32_t c = 0; c < cols; ++c, s += sStep, d += dStep) op_.convert(d, s);
            }
            return;
        }
        runWithTables(rows, cols);
    }

private:
    // An index raster has one sample per pixel but carries the colour space and band count of its
    // table: a three-band table needs numBands 3 with samplesPerPixel 1.
    static bool indexable(const ImageBufferInfo& raster, const Clut& clut) {
        const int32_t t = raster.sampleType();
        return (t == SampleType::Uint8 || t == SampleType::Uint16 || t == SampleType::Int32) &&
               raster.samplesPerPixel() == 1 && raster.colorSpace() == clut.info().colorSpace() &&
               raster.numBands() == clut.info().numBands();
    }

    // 8-bit ranges take whole numbers; a float source range takes the value as is.
    static float whole(float v) { return std::trunc(v); }

    // Window goes before level, and only a window changes the scale, as a level moves a
    // whole-number width unchanged. With 8-bit ranges 0 to 255, source window 100 gives 77 to 176
    // and scale 256 / 100 = 2.56; level 50 then gives 1 to 100, still at 2.56.
    void applyRanges() {
        if (this->sourceWindow_ != kRangeNotSet) {
            op_.setSourceWindow(Op::kIntegerSource ? whole(this->sourceWindow_)
                                                   : this->sourceWindow_);
            op_.recomputeScale();
        }
        if (this->sourceLevel_ != 0.0f)
            op_.setSourceLevel(Op::kIntegerSource ? whole(this->sourceLevel_)
                                                  : this->sourceLevel_);
        if (this->destinationWindow_ != kRangeNotSet) {
            op_.setDestinationWindow(whole(this->destinationWindow_));
            op_.recomputeScale();
        }
        if (this->destinationLevel_ != 0.0f)
            op_.setDestinationLevel(whole(this->destinationLevel_));
    }

    void runWithTables(int32_t rows, int32_t cols) {
        Raster<D>& dst = this->destination_;
        Raster<S>& src = this->source_;
        const Clut& sTable = this->sourceClut_;
        const Clut& dTable = this->destinationClut_;
        const bool srcTable = sTable.hasEntries(), dstTable = dTable.hasEntries();
        const int32_t sStep = src.pixelStride(), dStep = dst.pixelStride();
        // An index past the table reads this zero entry instead of foreign memory.
        const std::vector<S> zeroEntry(size_t(std::max(1, sTable.info().samplesSpanned())), S(0));
        // Scratch colour for one pixel, reused without clearing, so a sample that convert does not
        // write keeps its earlier value.
        std::vector<D> temp(size_t(std::max(1, dTable.info().samplesSpanned())), D(0));
        for (int32_t r = 0; r < rows; ++r) {
            const S* s = src.row(r);
            D* d = dst.row(r);
            for (int32_t c = 0; c < cols; ++c, s += sStep, d += dStep) {
                const S* in = s;
                if (srcTable) {
                    // Compared as a double before the cast to int32_t, so NaN, negative and too
                    // large values fail the test. Index 200 in a 16-entry table reads the zero
                    // entry, which is then converted like any other colour.
                    const double index = std::trunc(double(s[0]));
                    in = index >= 0 && index < sTable.numEntries()
                             ? reinterpret_cast<const S*>(sTable.entryAddress(int32_t(index)))
                             : zeroEntry.data();
                }
                if (dstTable) {
                    op_.convert(temp.data(), in);
                    // Only the index is stored; a negative result from the search becomes entry 0.
                    d[0] = D(std::max<int32_t>(0, dTable.nearestEntry(temp.data())));
                } else {
                    op_.convert(d, in);
                }
            }
        }
    }

    Op op_;
};

}  // namespace Vantor
