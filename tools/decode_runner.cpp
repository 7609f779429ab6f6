// The decode of `orvex decode`: planning, the output writer, the single-thread
// streaming path and the multi-thread path with bands of rows written in order.
#include "tools/decode_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Upper bound on the pixel bytes of one band of rows: bands are decoded
// into memory and written in order, so at most a few per thread exist.
constexpr int64_t kBandBytes = int64_t(8) << 20;
// Working set the default thread count keeps to. A decoder holds about three
// float copies of its strip (coefficients, synthesis temporaries, planes).
constexpr int64_t kDefaultMemoryBudget = int64_t(256) << 20;

Vantor::Rectangle rowsOf(const Vantor::Rectangle& view, int32_t first, int32_t count) {
    return Vantor::Rectangle(view.x0, view.y0 + first, view.x1, view.y0 + first + count - 1);
}

struct Band {
    int32_t first = 0;
    int32_t rows = 0;
    std::vector<uint8_t> pixels;
    std::atomic<float> progress{0.0f};
    bool done = false;
};

}  // namespace

DecodeReport runDecode(const DecodeOptions& options, const std::function<int()>& interrupt) {
    using namespace Vantor;
    if (options.stripHeight < 1) throw std::invalid_argument("--strip-height must be at least 1");
    std::error_code ec;
    if (std::filesystem::equivalent(options.input, options.output, ec))
        throw std::invalid_argument("the output " + options.output + " is the input file; choose another name");
    const OrvexFile file(FileSpecification(options.input), 0);
    const DecodePlan plan = planDecode(file, options);
    const int32_t width = plan.view.width();
    const int32_t height = plan.view.height();
    const size_t rowBytes = checkedSize({width, plan.bands}, 1, "output row", options.output);

    const int64_t stripRows = std::min<int64_t>(options.stripHeight, height);
    const int64_t stripBytes = int64_t(rowBytes) * stripRows;
    int32_t threads = options.threads;
    if (threads <= 0) {
        const int64_t perThread = 3 * int64_t(width) * stripRows * file.numBands() * int64_t(sizeof(float)) +
                                  2 * std::min(kBandBytes, std::max<int64_t>(stripBytes, 1));
        const int64_t affordable = std::max<int64_t>(1, kDefaultMemoryBudget / std::max<int64_t>(perThread, 1));
        threads = int32_t(std::min<int64_t>(affordable, std::max(1u, std::thread::hardware_concurrency())));
    }
    // Bands of whole strips, small enough to bound memory, and enough of them
    // to keep every thread busy.
    int64_t stripsPerBand = std::max<int64_t>(1, kBandBytes / std::max<int64_t>(stripBytes, 1));
    const int64_t strips = (int64_t(height) + options.stripHeight - 1) / options.stripHeight;
    stripsPerBand = std::min(stripsPerBand, std::max<int64_t>(1, strips / (int64_t(threads) * 2)));
    const int64_t bandRows = stripsPerBand * options.stripHeight;
    const int32_t bandCount = int32_t((int64_t(height) + bandRows - 1) / bandRows);
    threads = std::max(1, std::min(threads, bandCount));

    io::WriteOptions writeOptions;
    if (options.deflateLevel >= 0) writeOptions.deflateLevel = options.deflateLevel;
    std::unique_ptr<io::ImageWriter> writer = io::makeImageWriter(options.output, writeOptions);
    writer->open(options.output, width, height, plan.bands,
                 plan.geo.valid && writer->storesGeoReference() ? &plan.geo : nullptr);
    io::ProgressBar bar("decode", options.quiet);
    DecodeReport report{width, height, plan.scale, threads, bandCount};

    if (threads == 1) {
        OrvexNavigator navigator(file);
        navigator.setRegion(plan.scale, plan.view);
        navigator.setInterrupt(interrupt);
        if (bar.enabled()) navigator.setProgress(bar.callback());
        StripSinkBuffer buffer(plan.pixels, [&](const uint8_t* rows, int32_t count, size_t stride) {
            writer->writeRows(rows, count, stride);
        });
        buffer.setStripHeight(options.stripHeight);
        buffer.setFillPixel(file.noDataPixel());
        navigator.decode(buffer);
        writer->commit();
        bar.finish();
        return report;
    }

    std::vector<std::unique_ptr<Band>> bands(static_cast<size_t>(bandCount));
    for (int32_t i = 0; i < bandCount; ++i) {
        bands[size_t(i)] = std::make_unique<Band>();
        bands[size_t(i)]->first = int32_t(int64_t(i) * bandRows);
        bands[size_t(i)]->rows = int32_t(std::min<int64_t>(bandRows, int64_t(height) - int64_t(i) * bandRows));
    }
    std::mutex mutex;
    std::condition_variable changed;
    int32_t nextToDecode = 0;
    int32_t nextToWrite = 0;
    bool stop = false;
    std::exception_ptr firstError;  // the first failure of any thread
    // Bands decoded ahead of the writer: bounded so memory stays bounded.
    const int32_t window = threads * 2;

    auto worker = [&]() {
        try {
            // Each thread opens the file for itself: the library's objects are
            // single-threaded and share nothing across threads.
            const OrvexFile own(FileSpecification(options.input), 0);
            OrvexNavigator navigator(own);
            navigator.setInterrupt(interrupt);
            for (;;) {
                Band* band = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return stop || nextToDecode >= bandCount ||
                                                    nextToDecode < nextToWrite + window; });
                    if (stop || nextToDecode >= bandCount) return;
                    band = bands[size_t(nextToDecode++)].get();
                }
                band->pixels.assign(rowBytes * size_t(band->rows), 0);
                navigator.setRegion(plan.scale, rowsOf(plan.view, band->first, band->rows));
                navigator.setProgress([band](float f) { band->progress.store(f); });
                ImageBuffer buffer(plan.pixels, band->pixels.data());
                buffer.setStripHeight(options.stripHeight);
                buffer.setFillPixel(own.noDataPixel());
                navigator.decode(buffer);
                std::lock_guard<std::mutex> lock(mutex);
                band->done = true;
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!firstError) firstError = std::current_exception();
            stop = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> pool;
    std::exception_ptr failure;
    {
        struct Joiner {
            std::vector<std::thread>& pool;
            std::mutex& mutex;
            std::condition_variable& changed;
            bool& stop;
            ~Joiner() {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    stop = true;
                }
                changed.notify_all();
                for (auto& t : pool) t.join();
            }
        } joiner{pool, mutex, changed, stop};
        for (int32_t t = 0; t < threads; ++t) pool.emplace_back(worker);

        for (int32_t i = 0; i < bandCount; ++i) {
            Band& band = *bands[size_t(i)];
            {
                std::unique_lock<std::mutex> lock(mutex);
                while (!band.done && !firstError) {
                    changed.wait_for(lock, std::chrono::milliseconds(100));
                    if (bar.enabled()) {
                        double sum = i;
                        for (int32_t k = i; k < nextToDecode; ++k)
                            sum += std::min(1.0f, bands[size_t(k)]->progress.load());
                        bar.update(sum / bandCount);
                    }
                }
                if (firstError) {
                    failure = firstError;
                    break;
                }
            }
            writer->writeRows(band.pixels.data(), band.rows, rowBytes);
            std::vector<uint8_t>().swap(band.pixels);
            std::lock_guard<std::mutex> lock(mutex);
            nextToWrite = i + 1;
            changed.notify_all();
        }
    }
    if (failure) std::rethrow_exception(failure);
    writer->commit();
    bar.finish();
    return report;
}

}  // namespace orvex::tool
