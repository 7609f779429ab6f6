// The decoder driver: dynamic range, clipping, the strip loop with the next
// and overlap trees, synthesis and hand-over of float planes to the buffer.
#include "decoder/orvex_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "buffer/limits.h"
#include "decoder/format_constants.h"
#include "decoder/loader.h"
#include "decoder/stream_window.h"
#include "decoder/subband.h"
#include "decoder/subband_tree.h"
#include "decoder/synthesis.h"
#include "file/metadata_value.h"

namespace Vantor {

void ImageDecoder::decodeUnsupported() { throw Exception("Unimplemented method"); }

Dimension imageSizeAtScale(int32_t width, int32_t height, int32_t scale, const std::string& path) {
    int64_t w = width, h = height;
    if (scale > 0) {
        for (int32_t i = 0; i < scale && (w > 1 || h > 1); ++i) {
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    } else if (scale < 0) {
        const int64_t limit = std::numeric_limits<int32_t>::max();
        for (int32_t i = 0; i > scale; --i) {
            w *= 2;
            h *= 2;
            if (w > limit || h > limit)
                throw Exception("Error: cannot decode " + path + " at scale " +
                                std::to_string(scale) + ": the magnified image of " +
                                std::to_string(width) + " x " + std::to_string(height) +
                                " pixels would exceed 2147483647 pixels per row or column.");
        }
    }
    if (w < 0 || h < 0) throw GeometryException(kInvalidRectangleMessage);
    return Dimension(int32_t(w), int32_t(h));
}

namespace {

// What a decoder's block pool keeps from one request to the next: enough for
// the planes of a small tile, so that a reader asking tile after tile does not
// fault its memory in again each time.
constexpr size_t kPoolBytesBetweenRequests = size_t(4) << 20;

constexpr const char* kBitsPerSampleKey = "IMAGE::BITS_PER_SAMPLE";
constexpr const char* kWindowKey = "IMAGE::DYNAMIC_RANGE_WINDOW";
constexpr const char* kLevelKey = "IMAGE::DYNAMIC_RANGE_LEVEL";

int32_t bitsPerSampleOf(const OrvexFile& file) {
    const MetadataElement& e = file.metadata().get(kBitsPerSampleKey);
    if (e.isEmpty()) return 8;
    const MetadataValue& v = e.value(0, 0);
    switch (v.type()) {
        case TYPE_LONG: return int32_t(v.uint32Value());
        case TYPE_SLONG: return v.int32Value();
        case TYPE_SHORT: return v.uint16Value();
        case TYPE_BYTE: return v.uint8Value();
        default: throw Exception(kBadCastMessage);
    }
}

// A rectangle from explicit corners without the validation of the copying
// constructor (an empty intersection may have a width of 0).
Rectangle rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    Rectangle r;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    r.z0 = r.z1 = 0;
    return r;
}

Rectangle shifted(const Rectangle& r, int64_t dx, int64_t dy) {
    return rect(int32_t(r.x0 + dx), int32_t(r.y0 + dy), int32_t(r.x1 + dx), int32_t(r.y1 + dy));
}

Rectangle intersection(const Rectangle& a, const Rectangle& b) {
    Rectangle r = a;
    r.intersect(b);
    return r;
}

}  // namespace

OrvexDecoder::OrvexDecoder(const OrvexFile& file)
    : file_(file),
      stream_(std::make_unique<WindowedStream>(file.fileSpec().openForRead(std::ios::binary))) {
    const auto scheme = file_.colorScheme();
    int32_t space = scheme.colorSpace;
    int32_t bands = scheme.numBands;
    if (space == ColorSpace::RGB) {
        space = ColorSpace::YIQ;
        bands = 3;
    } else if (space == ColorSpace::CMYK) {
        space = ColorSpace::YIQK;
        bands = 4;
    }
    // The planes come from the file's bands; a colour scheme asking for more
    // would make the converters read planes that do not exist.
    if (bands > file_.numBands() || bands < 1)
        throw Exception("Error: " + file_.fileSpec().pathString() + " declares colour space " +
                        colorSpaceName(scheme.colorSpace) + " with " + std::to_string(bands) +
                        " bands, but the image has " + std::to_string(file_.numBands()) + ".");
    output_.setLayout(Layout::BSQ);
    output_.setSampleType(SampleType::Float32);
    output_.setColorSpace(space, bands);
    output_.setSamplesPerPixel(bands);
    output_.setRowAlignment(1);
    output_.setBitsPerSample(bitsPerSampleOf(file_));
}

OrvexDecoder::~OrvexDecoder() {
    BlockPool::Scope scope(pool_);
    releaseRequest();
}

void OrvexDecoder::releaseRequest() {
    BlockPool::Scope scope(pool_);
    current_.reset();
    next_.reset();
    overlap_.reset();
    statistics_ = cache_.statistics();
    cache_.clear();
    // Between requests only a little is kept: an idle decoder (one per open
    // image in a map display) should not hold a request's working set.
    pool_.trim(kPoolBytesBetweenRequests);
}

void OrvexDecoder::end() {
    releaseRequest();
    reportProgress(1.0f);
}

void OrvexDecoder::decode(ImageBuffer& buffer) {
    BlockPool::Scope scope(pool_);
    releaseRequest();
    statistics_ = LoadStatistics();
    try {
        done_ = 0.0f;
        const MetadataReader& md = file_.metadata();
        // A dynamic-range key that cannot be read is ignored; exhausted memory
        // is not, since decoding on would give other pixels.
        try {
            if (buffer.sourceWindow() == std::numeric_limits<float>::max() && md.contains(kWindowKey))
                buffer.setSourceWindow(float(md.get(kWindowKey).value(0, 0).asDouble()));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
        }
        try {
            if (buffer.sourceLevel() == 0.0f && md.contains(kLevelKey))
                buffer.setSourceLevel(float(md.get(kLevelKey).value(0, 0).asDouble()));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
        }

        const Rectangle& region = this->region();
        const Dimension size =
            imageSizeAtScale(file_.width(), file_.height(), scale(), file_.fileSpec().pathString());
        clipped_ = intersection(region, rect(0, 0, size.width() - 1, size.height() - 1));
        const Rectangle covered = clipped_.isEmpty()
                                      ? Rectangle()
                                      : shifted(clipped_, -int64_t(region.x0), -int64_t(region.y0));
        const int32_t bufferHeight = buffer.imageRect().height();

        while (buffer.hasStrip()) {
            const Rectangle strip = buffer.stripRect();
            share_ = bufferHeight > 0 ? float(strip.height()) / float(bufferHeight) : 0.0f;
            const Rectangle cut = intersection(strip, covered);
            if (!covered.isEmpty() && !cut.isEmpty()) {
                reportProgress(done_);
                const Rectangle area = shifted(cut, region.x0, region.y0);
                Rectangle nextArea = buffer.nextStripRect();
                nextArea = nextArea.isEmpty()
                               ? Rectangle()
                               : intersection(shifted(nextArea, region.x0, region.y0), clipped_);
                const Point position(cut.x0 - strip.x0, cut.y0 - strip.y0, 0);
                decodeStrip(area, nextArea, buffer, position);
            }
            done_ += share_;
            buffer.advanceStrip();
        }
    } catch (const std::bad_alloc&) {
        releaseRequest();
        throw OutOfMemoryException();
    } catch (...) {
        releaseRequest();
        throw;
    }
}

namespace {

// Marks, in the leaves of a strip's tree, the bands that hold only zeros:
// no block that the loader reads for the leaf stores anything for them (the
// blocks meeting `load`'s leaf, through the same header cache), and the rows
// the leaf takes over from the previous strip (`shared`'s leaf) are shared
// zeros too or none. Such bands share the read-only zeros instead of taking
// memory, a zero fill and copies from strip to strip. At 1 bit per pixel the
// chroma details of the finest level are such bands almost everywhere
// (flower: 62 % of the leaf samples of a decode). `shared` and `load` are
// trees of the same shape as `mine`, or null (nothing shared; the leaf itself
// is loaded).
void markEmptyBands(Subband* mine, const Subband* shared, const Subband* load, const OrvexFile& file,
                    CodeBlockCache& cache, std::vector<uint8_t>& hasData) {
    if (!mine) return;
    if (mine->hasChildren()) {
        for (int xo = 0; xo < 2; ++xo)
            for (int yo = 0; yo < 2; ++yo)
                markEmptyBands(mine->child(xo, yo), shared ? shared->child(xo, yo) : nullptr,
                               load ? load->child(xo, yo) : nullptr, file, cache, hasData);
        return;
    }
    if (!mine->support || mine->hasBandTable() || mine->number < 0 ||
        mine->number >= format::subbandCount(file.numLevels()))
        return;
    hasData.assign(size_t(std::max(mine->num_bands, 0)), 0);
    if (shared && shared->support)
        for (int32_t b = 0; b < mine->num_bands && b < shared->num_bands; ++b)
            if (!isSharedZeros(shared->band(b))) hasData[size_t(b)] = 1;
    if (load && load->support) {
        for (auto it = file.database().create_iterator(load->number, *load->support, &cache.headers());
             it->current(); it->next()) {
            const DBInfo::BlockHeader& block = *it->current();
            const int32_t bands = std::min(mine->num_bands, block.numBands());
            for (int32_t b = 0; b < bands; ++b)
                if (block.binWidth(b) != 0.0f) hasData[size_t(b)] = 1;
        }
    }
    for (int32_t b = 0; b < mine->num_bands; ++b)
        if (!hasData[size_t(b)]) mine->setZeroView(b);
}

// A tree that is loaded whole.
void markEmptyBands(Subband& tree, const OrvexFile& file, CodeBlockCache& cache) {
    std::vector<uint8_t> hasData;
    markEmptyBands(&tree, nullptr, &tree, file, cache, hasData);
}

}  // namespace

void OrvexDecoder::decodeStrip(const Rectangle& area, const Rectangle& nextArea,
                               ImageBuffer& buffer, const Point& position) {
    reportProgress(done_);
    current_.reset();
    // No strip after the last reads its blocks: its loads keep no Huffman
    // decoder, so each block band's is built in the memory of the one before
    // rather than in pages touched for the first time (in a virtual machine
    // each costs microseconds, more with several threads faulting at once).
    cache_.setLaterLoads(!nextArea.isEmpty());
    if (!next_) {
        current_ = build_tree(file_, area, scale());
        advise_tree(*current_, file_, stream_->stream(), cache_);
        markEmptyBands(*current_, file_, cache_);
        load_tree(*current_, file_, scale(), stream_->stream(), cache_, interrupt());
    } else {
        current_ = std::move(next_);
        if (overlap_) {
            std::unique_ptr<Subband> rest = Subband::difference(current_.get(), overlap_.get(), nullptr);
            std::vector<uint8_t> hasData;
            markEmptyBands(current_.get(), overlap_.get(), rest.get(), file_, cache_, hasData);
            // The shared rows go into the current tree first, so that the rest
            // is loaded straight into the rows below them instead of into
            // planes of its own that would then be copied.
            current_->takeShared(overlap_.get(), rest.get());
            overlap_.reset();
            if (rest) {
                markEmptyBands(*rest, file_, cache_);
                load_tree(*rest, file_, scale(), stream_->stream(), cache_, interrupt());
                current_->copy(rest.get());
            }
        } else {
            markEmptyBands(*current_, file_, cache_);
            load_tree(*current_, file_, scale(), stream_->stream(), cache_, interrupt());
        }
    }
    reportProgress(done_ + 0.4f * share_);
    if (!nextArea.isEmpty()) {
        next_ = build_tree(file_, nextArea, scale());
        // Its code blocks are on their way while this strip is synthesised.
        advise_tree(*next_, file_, stream_->stream(), cache_);
        // Taken before the synthesis consumes the current tree's leaves.
        overlap_ = Subband::intersect(current_.get(), next_.get(), nullptr);
    }
    synthesize(current_.get(), interrupt(), PlaneLayout::oneBlock);
    reportProgress(done_ + 0.7f * share_);
    writeRoot(buffer, area, position);
    // Nothing of the current tree is needed once its planes are written;
    // released now, its planes do not share memory with the next strip's loads.
    current_.reset();
}

void OrvexDecoder::writeRoot(ImageBuffer& buffer, const Rectangle& area, const Point& position) {
    Subband& root = *current_;
    if (root.width < 0 || root.height < 0) throw GeometryException(kNegativeDimensionMessage);
    const int32_t bands = output_.numBands();
    const std::string& path = file_.fileSpec().pathString();
    // Each row holds the row of every band one after the other, so the band
    // offsets are multiples of the width instead of distances between
    // separately allocated planes (which need not fit 32 bits).
    const int64_t rowFloats = checkedProduct({root.width, bands}, "decoded strip row", path);
    if (rowFloats * int64_t(sizeof(float)) > std::numeric_limits<int32_t>::max())
        throw Exception("Error: a decoded row of " + path + " is too wide (" +
                        std::to_string(root.width) + " pixels of " + std::to_string(bands) +
                        " bands).");
    std::vector<const float*> planes(static_cast<size_t>(bands));
    for (int32_t b = 0; b < bands; ++b) {
        planes[size_t(b)] = root.band(b);
        if (!planes[size_t(b)])
            throw Exception("Error: the synthesis of " + path + " produced no plane for band " +
                            std::to_string(b) + ".");
    }
    std::vector<int32_t> map(static_cast<size_t>(bands));

    // Planes that the synthesis left one after the other in one block go to
    // the buffer as they are, all rows at once, when the band offsets fit.
    const int64_t planeFloats = int64_t(root.width) * root.height;
    bool oneBlock = root.row_step == root.width && root.col_step == 1 &&
                    (bands - 1) * planeFloats <= std::numeric_limits<int32_t>::max();
    for (int32_t b = 1; b < bands && oneBlock; ++b)
        oneBlock = planes[size_t(b)] == planes[0] + b * planeFloats;
    if (oneBlock) {
        for (int32_t b = 0; b < bands; ++b) map[size_t(b)] = int32_t(b * planeFloats);
        output_.setBandMap(map.data());
        if (observer_) observer_(planes[0], root.width, root.height, root.width, output_, area);
        buffer.writeStrip(planes[0], Dimension(root.width, root.height),
                          int32_t(root.width * int64_t(sizeof(float))), output_, position);
        return;
    }

    for (int32_t b = 0; b < bands; ++b) map[size_t(b)] = b * root.width;
    output_.setBandMap(map.data());

    // The strip goes to the buffer a few rows at a time, so the interleaved
    // copy stays small however wide the strip is.
    constexpr int64_t kChunkFloats = int64_t(1) << 20;
    const int32_t chunkRows =
        int32_t(std::clamp<int64_t>(kChunkFloats / std::max<int64_t>(rowFloats, 1), 1, std::max(root.height, 1)));
    packed_.resize(checkedSize({rowFloats, chunkRows}, sizeof(float), "decoded strip", path) /
                   sizeof(float));
    for (int32_t y0 = 0; y0 < root.height; y0 += chunkRows) {
        const int32_t rows = std::min(chunkRows, root.height - y0);
        for (int32_t b = 0; b < bands; ++b)
            for (int32_t y = 0; y < rows; ++y)
                std::memcpy(packed_.data() + size_t(y) * size_t(rowFloats) + size_t(map[size_t(b)]),
                            planes[size_t(b)] + size_t(y0 + y) * size_t(root.row_step),
                            size_t(root.width) * sizeof(float));
        if (observer_)
            observer_(packed_.data(), root.width, rows, int32_t(rowFloats), output_,
                      Rectangle(area.x0, area.y0 + y0, area.x1, area.y0 + y0 + rows - 1));
        buffer.writeStrip(packed_.data(), Dimension(root.width, rows),
                          int32_t(rowFloats * int64_t(sizeof(float))), output_,
                          Point(position.x, position.y + y0, 0));
    }
}

}  // namespace Vantor
