// The decode of `orvex decode`: planning, the output writer, the single-thread
// streaming path and the pool that decodes tiles of the view on several threads.
#include "tools/decode_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "buffer/limits.h"
#include "buffer/worker_threads.h"
#include "decoder/block_database.h"
#include "decoder/orvex_decoder.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "tools/decode_strip_buffer.h"
#include "tools/image_io.h"
#include "tools/progress_bar.h"

namespace orvex::tool {

namespace {

// Default strip height, and how far it drops for very wide views: a strip
// holds at most about kStripSamples samples (the decoder's working set is a
// few float copies of it).
constexpr int32_t kDefaultStripRows = 128;
constexpr int32_t kMinDefaultStripRows = 16;
constexpr int64_t kStripSamples = int64_t(4) << 20;

// Tiles. Every boundary between tiles costs work twice over: the synthesis
// filters reach across it at every level, and code blocks that straddle it
// are entropy-decoded by both sides (a code block cannot be decoded from the
// middle). Row bands share far less than column stripes (a band's strips stay
// full width, and its decoder carries its code blocks from strip to strip),
// so the view is cut into about one band per thread, and into column stripes
// only where a full-width decoder per thread would take too much memory:
// views wider than kMaxTileWidth. Those stripes are about kStripeWidth
// wide, so that their strips, within the same budget of samples, are twice as
// tall: a strip's filter margins then weigh half as much. 16384^2 RGB mosaic
// on 15 threads, 2048 x 64 against 4096 x 32 (medians of 21, interleaved):
// peak memory 96.6 -> 82.9 MB, time 596 -> 582 ms (557 -> 548 in another
// run); at scale 1 98.7 -> 86.2 MB, 196 ms both; on 4 threads 31.4 -> 28.4
// MB, 1215 -> 1181 ms. (A 6000-pixel-wide view, whose 3000-wide stripes had
// 32-row strips, now takes 64-row ones: 71 -> 80 MB, 251 -> 245 ms. Views up
// to 5119 wide keep two stripes rather than take three narrow ones.)
constexpr int32_t kMaxTileWidth = 4096;
constexpr int32_t kStripeWidth = 2048;
// Unless a thread count is asked for, views of fewer samples than this are
// decoded on one thread: making the threads, and opening the file in each,
// costs more there than the threads save. 1/8 thumbnails of the 4096 x 2048
// grey moon and the 2268 x 1512 RGB flower (131 and 160 thousand samples):
// 4.2 and 4.0 ms on one thread, 6.1 and 5.1 ms on 15; at scale 2 (524 and 643
// thousand) 15 threads are ahead, 6.0 and 6.7 ms against 6.9 and 7.6.
constexpr int64_t kLeastSamplesForThreads = int64_t(256) << 10;
// Bands decoded, or waiting for the writer, beyond one per thread: the slack
// lets a thread that finishes early start on the next band.
constexpr int32_t kSpareBands = 2;
// What the bands in memory may take together; bands get shorter (never below
// kMinBandRows) to stay within it.
constexpr int64_t kRingBytes = int64_t(64) << 20;
constexpr int32_t kMinBandRows = 64;
// Where the tiles write into the output file's own memory, no band waits in
// memory and the bands are as tall as the pool allows: tiles of about
// kTileBytes of output, at least one per thread and a whole number of them per
// thread, so that the threads finish together.
constexpr int64_t kTileBytes = int64_t(12) << 20;
// Several decoders at once: each strip holds at most about kTileStripSamples
// samples. Every thread faults its working set in afresh, side by side with
// the others, so short strips pay: 32 rows for 2268 or 4096 RGB pixels, 64
// for 4096 grey ones (measured 15-25 % faster than 1 million samples, and a
// 16384^2 RGB decode on 15 threads peaks at 130 MB instead of 210 MB).
constexpr int64_t kTileStripSamples = int64_t(400) << 10;
// Outputs up to this size of one stripe are written strip by strip rather
// than through a mapping of the file: a tmpfs page costs about 1.7 us by write
// against 5-6 us by a fault in a mapping (measured here), and the writes of
// the threads, which take turns in the kernel, keep up. Larger ones, or
// several stripes (a write per row), queue on that turn: 15 threads on the
// 16384^2 RGB mosaic at scale 1 (201 MB, two stripes) took 240 -> 320 ms, at
// scale 2 (50 MB, one stripe) 96 -> 86 ms; moon 22.1 -> 19.6 ms, flower
// 26.4 -> 23.0 ms (medians of 50, interleaved).
constexpr int64_t kPlacedBytes = int64_t(64) << 20;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Tile boundaries and code blocks. The tile after a boundary reaches a few
// coefficients back across it at every level (the synthesis filters), and
// decodes each code block it reaches from that block's first row (or across
// its whole width), so what it decodes for nothing at a level is the distance
// from the start of the code block holding its first needed coefficient to
// the boundary. A boundary on a code-block edge is the worst place (the tile
// decodes the whole block before it), one just past the reach the best. (The
// tile before a column boundary also decodes the whole width of the block its
// last columns reach into, wherever in that block the boundary lies.)
// Coarser levels have code blocks of the same size in coefficients, twice as
// large in pixels, and a quarter as many coefficients per pixel. Measured on a
// 4096 x 1024 tile in the middle of the 16384^2 RGB mosaic: 6 % fewer
// instructions with its four boundaries moved from code-block edges to 64
// pixels past them.
constexpr int64_t kFilterReachCoefficients = 4;
constexpr int32_t kBoundaryLevels = 5;  // levels weighed; the next would weigh 1/256

// Pixel rows (or columns) of the finest level that a boundary at `at` makes
// the tile after it decode for nothing, with the coarser levels weighed in.
double boundaryWaste(int64_t at, const CodeBlockGrid& grid, int32_t period, int32_t origin) {
    double waste = 0;
    double weight = 1;
    int64_t size = period;
    int64_t reach = kFilterReachCoefficients * grid.pixelsPerCoefficient;
    for (int32_t level = 0; level < kBoundaryLevels; ++level) {
        const int64_t first = at - reach;  // first pixel the tile needs
        waste += weight * double(((first - origin) % size + size) % size + reach);
        weight /= 4;
        size *= 2;
        reach *= 2;
    }
    return waste;
}

// Where to put a boundary wanted at `at`: within `window` pixels of it (at
// multiples of `step`, inside 1 ... limit - 1), the place that wastes least;
// `at` itself without a grid.
int64_t placeBoundary(int64_t at, int64_t window, int64_t step, int64_t limit,
                      const CodeBlockGrid& grid, int32_t period, int32_t origin) {
    if (period <= 0 || grid.pixelsPerCoefficient <= 0 ||
        period <= 2 * kFilterReachCoefficients * grid.pixelsPerCoefficient)
        return at;
    window = window / step * step;
    int64_t best = at;
    double bestWaste = boundaryWaste(at, grid, period, origin);
    for (int64_t candidate = at - window; candidate <= at + window; candidate += step) {
        if (candidate <= 0 || candidate >= limit) continue;
        const double waste = boundaryWaste(candidate, grid, period, origin);
        if (waste < bestWaste) {
            best = candidate;
            bestWaste = waste;
        }
    }
    return best;
}

// The bands of the output in memory between the decoding threads and the
// writer. A band's slot holds its full width; each tile's thread fills its
// columns, the writer takes the band once all its tiles are done, and the
// slot serves the band a ring's length further on.
class BandRing {
public:
    // Without `holdPixels` the ring only orders the bands (the tiles write
    // their pixels elsewhere) and has no slots.
    BandRing(const TileLayout& layout, size_t rowBytes, const std::string& path, bool holdPixels)
        : stripes_(layout.stripes()), slots_(layout.slots), rowBytes_(rowBytes),
          slotBytes_(holdPixels ? Vantor::checkedSize({int64_t(rowBytes), layout.bandRows}, 1,
                                                      "decoded band", path)
                                : 0),
          // Not zeroed: every pixel is decoded, pre-filled or cleared by its
          // tile before the writer reads it.
          memory_(holdPixels ? new uint8_t[Vantor::checkedSize({int64_t(slotBytes_), slots_}, 1,
                                                               "decoded bands", path)]
                             : nullptr),
          done_(size_t(slots_), 0) {}

    size_t rowBytes() const { return rowBytes_; }
    uint8_t* slot(int32_t band) { return memory_.get() + slotBytes_ * size_t(band % slots_); }

    // A thread is about to decode a tile of `band`: waits until the band that
    // last used the slot has been written. Throws Interrupt once stopped.
    void claim(int32_t band) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped() || written_ > band - slots_; });
        if (stopped()) throw Vantor::Interrupt();
    }

    void tileDone(int32_t band) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++done_[size_t(band % slots_)] == stripes_) changed_.notify_all();
    }

    // The writer: waits until every tile of `band` is done (false once stopped).
    bool waitComplete(int32_t band) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped() || done_[size_t(band % slots_)] == stripes_; });
        return !stopped();
    }

    void written(int32_t band) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[size_t(band % slots_)] = 0;
        written_ = band + 1;
        changed_.notify_all();
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
        changed_.notify_all();
    }
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

private:
    const int32_t stripes_;
    const int32_t slots_;
    const size_t rowBytes_;
    const size_t slotBytes_;
    std::unique_ptr<uint8_t[]> memory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int32_t> done_;
    int32_t written_ = 0;
    std::atomic<bool> stop_{false};
};

// The image buffer of one tile: its rows are the tile's columns of a band
// slot, so the converter writes straight into the memory the writer reads.
class TileBuffer : public Vantor::ImageBuffer {
public:
    // `mapped`: the memory is the output file's own (rows from y0 on), and
    // each finished strip is let go from memory.
    TileBuffer(const Vantor::ImageBufferInfo& info, uint8_t* origin, size_t rowBytes,
               io::ImageWriter::MappedRows* mapped = nullptr, int32_t y0 = 0)
        : Vantor::ImageBuffer(info, origin), slotRowBytes_(int32_t(rowBytes)), mapped_(mapped),
          y0_(y0) {}

protected:
    void computeRowBytes() override { setRowBytes(slotRowBytes_); }
    void computeBufferSize() override {
        setBufferSize(int64_t(slotRowBytes_) * std::max(0, imageRect_.height()));
    }
    void onStripDone() override {
        if (mapped_) mapped_->release(y0_ + stripRect_.y0 - imageRect_.y0, stripRect_.height());
    }

private:
    const int32_t slotRowBytes_;
    io::ImageWriter::MappedRows* const mapped_;
    const int32_t y0_;
};

// The code-block grid that tile boundaries are placed on: at each of the
// finest few levels the request decodes, the tallest and widest code blocks
// along the middle row of the view (in pixels of the view), and of those
// levels the one whose code blocks are smallest: a file may have code blocks
// lower above its finest level than at it, and there a boundary wastes the
// most (all zero when unknown).
constexpr int32_t kGridLevels = 3;

CodeBlockGrid codeBlockGrid(const Vantor::OrvexFile& file, const DecodePlan& plan) {
    try {
        const Vantor::DBInfo& db = file.database();
        const int32_t levels = db.numLevels();
        if (plan.scale >= levels || levels <= 0) return {};
        // The finest decoded level, counted from the finest, and the size of
        // one of its coefficients in output pixels.
        const int32_t finest = std::max(plan.scale, 0) + 1;
        const int64_t pixelsPerCoefficient =
            plan.scale >= 0 ? 2 : std::min<int64_t>(int64_t(2) << std::min(-plan.scale, 20), 1 << 21);
        const int64_t cy = (int64_t(plan.view.y0) + plan.view.y1) / 2;
        const auto pixels = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, -(1 << 30), 1 << 30)); };
        CodeBlockGrid grid;
        for (int32_t level = finest; level < finest + kGridLevels && level <= levels; ++level) {
            const int64_t scaleUp = pixelsPerCoefficient << (level - finest);
            int64_t rows = 0, columns = 0, x = 0, y = 0;
            for (int32_t orientation = 0; orientation < 3; ++orientation) {
                const int32_t subband = 3 * (levels - level) + 1 + orientation;
                const int32_t w = db.subbandWidth(subband), h = db.subbandHeight(subband);
                if (w <= 0 || h <= 0) continue;
                const auto at = [&](int64_t v, int32_t size) {
                    return int32_t(std::clamp<int64_t>(v / scaleUp, 0, size - 1));
                };
                auto blocks = db.create_iterator(
                    subband, Vantor::Region(at(plan.view.x0, w), at(plan.view.x1, w), at(cy, h), at(cy, h)));
                for (; blocks->current(); blocks->next()) {
                    const Vantor::DBInfo::BlockHeader* block = blocks->current();
                    for (int32_t b = 0; b < block->numBands(); ++b) {
                        if (block->numCodeBlocks(b) <= 0) continue;
                        if (block->codeBlockHeight(b) > rows) {
                            rows = block->codeBlockHeight(b);
                            y = block->support().y0;
                        }
                        if (block->codeBlockWidth(b) > columns) {
                            columns = block->codeBlockWidth(b);
                            x = block->support().x0;
                        }
                    }
                }
            }
            if (rows > 0 && (grid.rows == 0 || rows * scaleUp < grid.rows)) {
                grid.rows = pixels(rows * scaleUp);
                grid.y = pixels(y * scaleUp - plan.view.y0);
            }
            if (columns > 0 && (grid.columns == 0 || columns * scaleUp < grid.columns)) {
                grid.columns = pixels(columns * scaleUp);
                grid.x = pixels(x * scaleUp - plan.view.x0);
            }
        }
        grid.pixelsPerCoefficient = int32_t(pixelsPerCoefficient);
        return grid;
    } catch (const std::exception&) {
        return {};  // the decode itself reports a damaged file
    }
}

// Whether a decode of `view` reaches every pixel: only pixels outside the
// image are left alone, and only when there is no fill pixel.
bool viewInsideImage(const Vantor::OrvexFile& file, const DecodePlan& plan) {
    try {
        const Vantor::Dimension size = Vantor::imageSizeAtScale(
            file.width(), file.height(), plan.scale, file.fileSpec().pathString());
        return plan.view.x0 >= 0 && plan.view.y0 >= 0 && plan.view.x1 < size.width() &&
               plan.view.y1 < size.height();
    } catch (const std::exception&) {
        return false;  // the decode itself reports the problem
    }
}

// The decoders allocate and free planes of a few megabytes for every strip.
// By default such blocks are mapped for each allocation and unmapped when
// freed, so every strip faults its memory in afresh (in a virtual machine a
// page fault costs microseconds). Keeping freed memory in the allocator lets
// the next strip reuse it; a decode's peak stays what it was.
// The heaps of the threads also grow by 8 MB at a time rather than by the
// allocation at hand (address space only: pages are touched when used).
void keepFreedMemory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 8 << 20);
#endif
}

}  // namespace

namespace {

int32_t stripRowsWithin(int32_t width, int32_t pixelBytes, int64_t samples) {
    int32_t rows = kDefaultStripRows;
    while (rows > kMinDefaultStripRows && int64_t(width) * pixelBytes * rows > samples) rows /= 2;
    return rows;
}

}  // namespace

// 4096 x 2048 grey on 15 threads (bands of 123-152 rows, strips of 64 rows
// or fewer), even strips against a short last one: 17.2 -> 16.4 ms, medians
// of 41.
int32_t TileLayout::stripRowsOf(int32_t band) const {
    const int32_t rows = bandStarts[size_t(band) + 1] - bandStarts[size_t(band)];
    if (!evenStrips || rows <= 0 || stripRows <= 0) return stripRows;
    return int32_t(ceilDiv(rows, ceilDiv(rows, stripRows)));
}

int32_t defaultStripRows(int32_t width, int32_t pixelBytes) {
    return stripRowsWithin(width, pixelBytes, kStripSamples);
}

TileLayout layoutTiles(int32_t width, int32_t height, int32_t pixelBytes, int32_t threads,
                       int32_t stripHeight, bool bandsInMemory, const CodeBlockGrid& grid) {
    TileLayout layout;
    width = std::max(width, 1);
    height = std::max(height, 1);
    const int32_t stripes =
        width > kMaxTileWidth ? std::max(2, int32_t((int64_t(width) + kStripeWidth / 2) / kStripeWidth)) : 1;
    // Stripe boundaries on multiples of 16 columns.
    layout.stripeStarts.push_back(0);
    for (int32_t i = 1; i < stripes; ++i) {
        const int64_t start = placeBoundary((int64_t(width) * i / stripes + 8) / 16 * 16,
                                            grid.columns / 8, 16, width, grid, grid.columns, grid.x);
        if (start > layout.stripeStarts.back() && start < width)
            layout.stripeStarts.push_back(int32_t(start));
    }
    layout.stripeStarts.push_back(width);
    // Enough bands that every thread has a tile of its own, but none much
    // shorter than a code block: fewer threads serve such a view better.
    const int64_t minRows = std::max(1, grid.rows / 4);
    const int32_t perRound = int32_t(std::min<int64_t>(ceilDiv(threads, layout.stripes()),
                                                       std::max<int64_t>(1, height / minRows)));
    int64_t rows = ceilDiv(height, perRound);
    const int64_t rowBytes = int64_t(width) * pixelBytes;
    const int32_t tileWidth = layout.stripeStarts[1] - layout.stripeStarts[0];
    const int64_t slots = perRound + kSpareBands;
    if (bandsInMemory) {
        if (slots * rows * rowBytes > kRingBytes)
            rows = std::max<int64_t>(kMinBandRows, kRingBytes / (slots * rowBytes));
    } else {
        const int64_t rounds =
            std::max<int64_t>(1, (rows * tileWidth * pixelBytes + kTileBytes / 2) / kTileBytes);
        rows = std::max(rows / rounds,
                        ceilDiv(height, ceilDiv(int64_t(threads) * rounds, layout.stripes())));
    }
    rows = std::clamp<int64_t>(rows, 1, height);
    layout.bandStarts.push_back(0);
    for (int64_t y = rows; y < height; y += rows) {
        // Band ends move by at most an eighth of a code block or of a band;
        // bands held in memory keep their height, which the ring's size
        // bounds.
        const int64_t window = bandsInMemory ? 0 : std::min<int64_t>(grid.rows, rows) / 8;
        const int64_t start = placeBoundary(y, window, 1, height, grid, grid.rows, grid.y);
        if (start > layout.bandStarts.back() && start < height) layout.bandStarts.push_back(int32_t(start));
    }
    layout.bandStarts.push_back(height);
    for (int32_t b = 0; b < layout.bands(); ++b)
        layout.bandRows = std::max(layout.bandRows, layout.bandStarts[size_t(b) + 1] - layout.bandStarts[size_t(b)]);
    layout.slots = bandsInMemory ? int32_t(std::min<int64_t>(slots, layout.bands())) : layout.bands();
    layout.threads = std::min(threads, layout.tiles());
    layout.stripRows = stripHeight > 0 ? stripHeight
                                       : stripRowsWithin(tileWidth, pixelBytes, kTileStripSamples);
    layout.evenStrips = stripHeight <= 0;
    return layout;
}

DecodeReport runDecode(const DecodeOptions& options, const std::function<int()>& interrupt) {
    using namespace Vantor;
    keepFreedMemory();
    if (options.stripHeight < 0) throw std::invalid_argument("--strip-height must be at least 1");
    std::error_code ec;
    if (std::filesystem::equivalent(options.input, options.output, ec))
        throw std::invalid_argument("the output " + options.output + " is the input file; choose another name");
    const OrvexFile file(FileSpecification(options.input), 0);
    const DecodePlan plan = planDecode(file, options);
    const int32_t width = plan.view.width();
    const int32_t height = plan.view.height();
    const int32_t pixelBytes = plan.bands;  // 8-bit samples
    const size_t rowBytes = checkedSize({width, pixelBytes}, 1, "output row", options.output);
    const int32_t threads =
        options.threads <= 0 && int64_t(width) * height * pixelBytes < kLeastSamplesForThreads
            ? 1
            : threadsFor(options.threads);
    // Pixels that no fill pixel and no decoded raster reach are black; where
    // the decode reaches every pixel, nothing needs clearing first.
    const Pixel fill = file.noDataPixel();
    const bool clear = !fill.hasSamples() && !viewInsideImage(file, plan);

    io::WriteOptions writeOptions;
    if (options.deflateLevel >= 0) writeOptions.deflateLevel = options.deflateLevel;
    std::unique_ptr<io::ImageWriter> writer = io::makeImageWriter(options.output, writeOptions);
    writer->open(options.output, width, height, plan.bands,
                 plan.geo.valid && writer->storesGeoReference() ? &plan.geo : nullptr);
    io::ProgressBar bar("decode", options.quiet);
    // A writer that takes rows at their place gets its pixels from the tiles
    // directly, written from each strip (views of one stripe and a modest
    // size) or converted straight into the file's mapped memory; the others
    // take whole bands in order from memory.
    bool placed = false, mapped = false;
    TileLayout layout;
    if (threads > 1) {
        const CodeBlockGrid grid = codeBlockGrid(file, plan);
        layout = layoutTiles(width, height, pixelBytes, threads, options.stripHeight, false, grid);
        placed = writer->placesRows() && layout.stripes() == 1 &&
                 int64_t(rowBytes) * height <= kPlacedBytes;
        mapped = !placed && writer->mapRows(0, 1) != nullptr;
        if (!placed && !mapped)
            layout = layoutTiles(width, height, pixelBytes, threads, options.stripHeight, true, grid);
    }

    if (threads == 1 || layout.threads <= 1) {
        OrvexNavigator navigator(file);
        navigator.setRegion(plan.scale, plan.view);
        navigator.setInterrupt(interrupt);
        if (bar.enabled()) navigator.setProgress(bar.callback());
        StripSinkBuffer buffer(
            plan.pixels,
            [&](const uint8_t* rows, int32_t count, size_t stride) {
                writer->writeRows(rows, count, stride);
            },
            clear);
        buffer.setStripHeight(options.stripHeight > 0 ? options.stripHeight
                                                      : defaultStripRows(width, pixelBytes));
        buffer.setFillPixel(fill);
        navigator.decode(buffer);
        writer->commit();
        bar.finish();
        return DecodeReport{width, height, plan.scale, 1, 1};
    }

    BandRing ring(layout, rowBytes, options.output, !placed && !mapped);
    std::mutex errorMutex;
    std::exception_ptr firstError;  // the first failure of any thread
    std::atomic<int32_t> nextTile{0};
    // Every decoder also stops once another thread has failed.
    const std::function<int()> stopOrInterrupt = [&]() -> int {
        return ring.stopped() ? 1 : (interrupt ? interrupt() : 0);
    };

    auto worker = [&] {
        try {
            // Each thread opens the file for itself: the library's objects are
            // single-threaded and share nothing across threads.
            const OrvexFile own(FileSpecification(options.input), 0);
            OrvexNavigator navigator(own);
            navigator.setInterrupt(stopOrInterrupt);
            const Pixel ownFill = own.noDataPixel();
            // Placed tiles: each strip goes from this buffer to its rows of the
            // file; the buffer serves all the thread's tiles.
            int32_t placeY = 0;
            size_t placeOffset = 0, placeBytes = 0;
            StripSinkBuffer strips(
                plan.pixels,
                [&](const uint8_t* rows, int32_t count, size_t stride) {
                    writer->placeRows(placeY, placeOffset, rows, count, stride, placeBytes);
                    placeY += count;
                },
                clear);
            strips.setFillPixel(ownFill);
            for (;;) {
                const int32_t tile = nextTile.fetch_add(1);
                if (tile >= layout.tiles()) break;
                const int32_t band = tile / layout.stripes(), stripe = tile % layout.stripes();
                const int32_t x0 = layout.stripeStarts[size_t(stripe)];
                const int32_t x1 = layout.stripeStarts[size_t(stripe) + 1] - 1;
                const int32_t y0 = layout.bandStarts[size_t(band)];
                const int32_t y1 = layout.bandStarts[size_t(band) + 1] - 1;
                navigator.setRegion(plan.scale, Rectangle(plan.view.x0 + x0, plan.view.y0 + y0,
                                                          plan.view.x0 + x1, plan.view.y0 + y1));
                const int32_t stripRows = layout.stripRowsOf(band);
                ring.claim(band);
                if (placed) {
                    placeY = y0;
                    placeOffset = size_t(x0) * size_t(pixelBytes);
                    placeBytes = size_t(x1 - x0 + 1) * size_t(pixelBytes);
                    strips.setStripHeight(stripRows);
                    navigator.decode(strips);
                    writer->addMappedPixels(int64_t(x1 - x0 + 1) * (y1 - y0 + 1));
                    ring.tileDone(band);
                    continue;
                }
                std::unique_ptr<io::ImageWriter::MappedRows> rows;
                if (mapped) rows = writer->mapRows(y0, y1 - y0 + 1);
                uint8_t* origin = (rows ? rows->row(y0) : ring.slot(band)) + size_t(x0) * size_t(pixelBytes);
                if (clear)
                    for (int32_t r = 0; r <= y1 - y0; ++r)
                        std::memset(origin + size_t(r) * rowBytes, 0,
                                    size_t(x1 - x0 + 1) * size_t(pixelBytes));
                TileBuffer buffer(plan.pixels, origin, rowBytes, rows.get(), y0);
                buffer.setStripHeight(stripRows);
                buffer.setFillPixel(ownFill);
                navigator.decode(buffer);
                if (rows) writer->addMappedPixels(int64_t(x1 - x0 + 1) * (y1 - y0 + 1));
                ring.tileDone(band);
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!firstError) firstError = std::current_exception();
            }
            ring.stop();
        }
    };

    int32_t decoders = layout.threads;
    {
        // A page of a tmpfs file costs three times as much when it is first
        // faulted in through a mapping as when a fault finds it allocated,
        // and the decoders' faults contend with one another; one thread
        // allocating the bands' rows ahead of the decoders, in the order they
        // take them, leaves them the cheap faults. 16384^2 RGB mosaic, 15
        // threads, on a loaded machine: medians 774 -> 742 and 682 -> 653 ms.
        // It starts before the decoders are made, to be ahead of them.
        WorkerThreads allocator, pool;
        // Leaving the scope early (a failed write) stops the threads before
        // the pools wait for them.
        struct StopRing {
            BandRing& ring;
            ~StopRing() { ring.stop(); }
        } stopRing{ring};
        if (mapped)
            allocator.start(1, [&](int32_t) {
                for (int32_t band = 0; band < layout.bands() && !ring.stopped(); ++band) {
                    const int32_t y0 = layout.bandStarts[size_t(band)];
                    writer->allocateRows(y0, layout.bandStarts[size_t(band) + 1] - y0);
                }
            });
        decoders = pool.start(layout.threads, [&](int32_t) { worker(); });
        if (decoders == 0) throw std::runtime_error("could not start a thread to decode " + options.input);

        for (int32_t band = 0; band < layout.bands(); ++band) {
            if (!ring.waitComplete(band)) break;
            const int32_t rows = layout.bandStarts[size_t(band) + 1] - layout.bandStarts[size_t(band)];
            if (!placed && !mapped) writer->writeRows(ring.slot(band), rows, rowBytes);
            ring.written(band);
            if (bar.enabled()) bar.update(double(band + 1) / layout.bands());
        }
    }
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (firstError) std::rethrow_exception(firstError);
    }
    writer->commit();
    bar.finish();
    return DecodeReport{width, height, plan.scale, decoders, layout.tiles()};
}

}  // namespace orvex::tool
