// The decode of `orvex decode`: planning, the output writer, the single-thread
// streaming path and the multi-thread path over column stripes of the view.
#include "tools/decode_runner.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "buffer/limits.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "tools/decode_strip_buffer.h"
#include "tools/image_io.h"
#include "tools/progress_bar.h"

namespace orvex::tool {

namespace {

// Default strip height, and how far it drops for very wide views.
constexpr int32_t kDefaultStripRows = 128;
constexpr int32_t kMinDefaultStripRows = 16;
constexpr int64_t kStripSamples = int64_t(4) << 20;
// Strips decoded ahead of the writer in the multi-thread path: as many as fit
// in kRingBytes, between kMinRingStrips and kMaxRingStrips. The slack lets a
// thread that was held up catch up without stopping the others.
constexpr int64_t kRingBytes = int64_t(32) << 20;
constexpr int32_t kMinRingStrips = 3;
constexpr int32_t kMaxRingStrips = 16;
// Narrowest column stripe worth a thread of its own: the synthesis filters
// reach a few columns past each side at every level, and a stripe is built
// and loaded level by level for every strip.
constexpr int32_t kMinStripeWidth = 128;

// The strips of the output in flight between the decoding threads and the
// writer: a ring of full-width strip slots. Every thread fills its own
// columns of a strip; the writer takes the strip once every thread is done
// with it, and the slot is free again for the strip a ring's length further on.
class StripRing {
public:
    StripRing(int32_t threads, size_t rowBytes, int32_t stripRows, int32_t strips)
        : threads_(threads), rowBytes_(rowBytes), strips_(strips),
          slotBytes_(rowBytes * size_t(stripRows)),
          slots_(int32_t(std::clamp<int64_t>(kRingBytes / int64_t(std::max<size_t>(slotBytes_, 1)),
                                             kMinRingStrips, kMaxRingStrips))),
          memory_(slotBytes_ * size_t(slots_), 0), finished_(size_t(slots_), 0) {}

    size_t rowBytes() const { return rowBytes_; }
    int32_t strips() const { return strips_; }
    uint8_t* slot(int32_t strip) { return memory_.data() + slotBytes_ * size_t(strip % slots_); }

    // A thread has written its columns of `strip`; it then waits until the
    // slot of the strip after it may be written. Throws Interrupt when the
    // decode is being abandoned.
    void finished(int32_t strip) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++finished_[size_t(strip % slots_)] == threads_) changed_.notify_all();
        const int32_t next = strip + 1;
        if (next >= strips_) return;
        changed_.wait(lock, [&] { return stop_ || written_ > next - slots_; });
        if (stop_) throw Vantor::Interrupt();
    }

    // The writer: waits until every thread is done with `strip` (false when
    // the decode is being abandoned).
    bool waitComplete(int32_t strip) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || finished_[size_t(strip % slots_)] == threads_; });
        return !stop_;
    }

    // The writer is done with `strip`: its slot is cleared (pixels that no
    // fill pixel and no decoded raster reach are black) and handed on.
    void written(int32_t strip) {
        std::memset(slot(strip), 0, slotBytes_);
        std::lock_guard<std::mutex> lock(mutex_);
        finished_[size_t(strip % slots_)] = 0;
        written_ = strip + 1;
        changed_.notify_all();
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

private:
    const int32_t threads_;
    const size_t rowBytes_;
    const int32_t strips_;
    const size_t slotBytes_;
    const int32_t slots_;
    std::vector<uint8_t> memory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int32_t> finished_;
    int32_t written_ = 0;
    bool stop_ = false;
};

// The image buffer of one thread's column stripe: its strips are the
// stripe's columns of the ring's full-width strips.
class StripeBuffer : public Vantor::ImageBuffer {
public:
    StripeBuffer(const Vantor::ImageBufferInfo& info, StripRing& ring, int32_t column)
        : Vantor::ImageBuffer(info, ring.slot(0)), ring_(ring), column_(column) {}

    uint8_t* stripPixelAddress(const Vantor::Point& p) override {
        return ring_.slot(stripIndex()) + ptrdiff_t(p.y) * ptrdiff_t(ring_.rowBytes()) +
               ptrdiff_t(column_ + stripRect_.x0 + p.x) * pixelBytes();
    }
    uint8_t* pixelAddress(const Vantor::Point& p) override {
        return ring_.slot(stripIndex()) + ptrdiff_t(p.y - stripRect_.y0) * ptrdiff_t(ring_.rowBytes()) +
               ptrdiff_t(column_ + p.x) * pixelBytes();
    }

protected:
    void computeRowBytes() override { setRowBytes(int32_t(ring_.rowBytes())); }
    void computeBufferSize() override { setBufferSize(int64_t(ring_.rowBytes()) * stripStep_.y); }
    void onStripDone() override { ring_.finished(stripIndex()); }

private:
    int32_t stripIndex() const { return (stripRect_.y0 - imageRect_.y0) / stripStep_.y; }
    ptrdiff_t pixelBytes() const {
        return ptrdiff_t(info_.samplesPerPixel()) * ptrdiff_t(info_.bytesPerSample());
    }

    StripRing& ring_;
    const int32_t column_;
};

}  // namespace

DecodeReport runDecode(const DecodeOptions& options, const std::function<int()>& interrupt) {
    using namespace Vantor;
    if (options.stripHeight < 0) throw std::invalid_argument("--strip-height must be at least 1");
    std::error_code ec;
    if (std::filesystem::equivalent(options.input, options.output, ec))
        throw std::invalid_argument("the output " + options.output + " is the input file; choose another name");
    const OrvexFile file(FileSpecification(options.input), 0);
    const DecodePlan plan = planDecode(file, options);
    const int32_t width = plan.view.width();
    const int32_t height = plan.view.height();
    const size_t rowBytes = checkedSize({width, plan.bands}, 1, "output row", options.output);
    // Threads decode column stripes of the view, each with a decoder of its
    // own that keeps its strip-to-strip state; together they hold about the
    // working set of one decoder of the whole width.
    int32_t threads = options.threads > 0 ? options.threads
                                          : int32_t(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::max(1, std::min(threads, width / kMinStripeWidth));

    // The working set is a few float copies of the strip: by default a strip
    // holds at most about kStripSamples samples on one thread (a 16384-pixel
    // RGB view decodes in about 60 MB), twice that on several, where thinner
    // strips would cost more in synchronisation than they save; never fewer
    // than 16 rows.
    int32_t stripHeight = options.stripHeight;
    if (stripHeight == 0) {
        const int64_t budget = threads == 1 ? kStripSamples : 2 * kStripSamples;
        stripHeight = kDefaultStripRows;
        while (stripHeight > kMinDefaultStripRows && int64_t(width) * plan.bands * stripHeight > budget)
            stripHeight /= 2;
    }
    const int32_t stripRows = int32_t(std::min<int64_t>(stripHeight, std::max(height, 1)));
    checkedSize({int64_t(rowBytes), stripRows, kMaxRingStrips}, 1, "decoded strips", options.output);

    io::WriteOptions writeOptions;
    if (options.deflateLevel >= 0) writeOptions.deflateLevel = options.deflateLevel;
    std::unique_ptr<io::ImageWriter> writer = io::makeImageWriter(options.output, writeOptions);
    writer->open(options.output, width, height, plan.bands,
                 plan.geo.valid && writer->storesGeoReference() ? &plan.geo : nullptr);
    io::ProgressBar bar("decode", options.quiet);
    DecodeReport report{width, height, plan.scale, threads, threads};

    if (threads == 1) {
        OrvexNavigator navigator(file);
        navigator.setRegion(plan.scale, plan.view);
        navigator.setInterrupt(interrupt);
        if (bar.enabled()) navigator.setProgress(bar.callback());
        StripSinkBuffer buffer(plan.pixels, [&](const uint8_t* rows, int32_t count, size_t stride) {
            writer->writeRows(rows, count, stride);
        });
        buffer.setStripHeight(stripHeight);
        buffer.setFillPixel(file.noDataPixel());
        navigator.decode(buffer);
        writer->commit();
        bar.finish();
        return report;
    }

    const int32_t strips = int32_t((int64_t(height) + stripRows - 1) / stripRows);
    StripRing ring(threads, rowBytes, stripRows, strips);
    std::mutex errorMutex;
    std::exception_ptr firstError;  // the first failure of any thread

    auto worker = [&](int32_t t) {
        try {
            // Stripe boundaries on multiples of 16 columns where the width allows.
            auto boundary = [&](int32_t i) {
                const int64_t x = int64_t(width) * i / threads;
                return i == threads ? width : int32_t(std::min<int64_t>(width, (x + 8) / 16 * 16));
            };
            const int32_t x0 = boundary(t), x1 = boundary(t + 1) - 1;
            // Each thread opens the file for itself: the library's objects are
            // single-threaded and share nothing across threads.
            const OrvexFile own(FileSpecification(options.input), 0);
            OrvexNavigator navigator(own);
            navigator.setInterrupt(interrupt);
            StripeBuffer buffer(plan.pixels, ring, x0);
            buffer.setStripHeight(stripRows);
            buffer.setFillPixel(own.noDataPixel());
            if (x1 >= x0) {
                navigator.setRegion(plan.scale, Rectangle(plan.view.x0 + x0, plan.view.y0,
                                                          plan.view.x0 + x1, plan.view.y1));
                navigator.decode(buffer);
            } else {
                for (int32_t j = 0; j < strips; ++j) ring.finished(j);
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!firstError) firstError = std::current_exception();
            }
            ring.stop();
        }
    };

    std::vector<std::thread> pool;
    {
        struct Joiner {
            std::vector<std::thread>& pool;
            StripRing& ring;
            ~Joiner() {
                ring.stop();
                for (auto& t : pool) t.join();
            }
        } joiner{pool, ring};
        for (int32_t t = 0; t < threads; ++t) pool.emplace_back(worker, t);

        for (int32_t j = 0; j < strips; ++j) {
            if (!ring.waitComplete(j)) break;
            const int32_t rows = std::min(stripRows, height - j * stripRows);
            writer->writeRows(ring.slot(j), rows, rowBytes);
            ring.written(j);
            if (bar.enabled()) bar.update(double(j + 1) / strips);
        }
    }
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (firstError) std::rethrow_exception(firstError);
    }
    writer->commit();
    bar.finish();
    return report;
}

}  // namespace orvex::tool
