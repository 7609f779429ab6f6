// Allocation failure injection: the Nth allocation of an open-and-decode is
// made to fail, for every N up to the count of a whole run. Every run must
// end in Vantor::OutOfMemoryException with nothing leaked, no stream left
// open and the caller's pixel memory untouched outside its bounds.
//
// This executable replaces the global operator new and operator delete, so
// it holds this test only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <execinfo.h>
#include <malloc.h>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "encoder/orvex_writer.h"
#include "tests/support/byte_builder.h"

namespace {

// Counting is off except inside a measured run; failing is off unless failAt > 0.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_failAt{0};
std::atomic<long> g_live{0};
// Whether the allocation that was made to fail asked for nothing to be thrown.
std::atomic<bool> g_failedNothrow{false};

void* allocate(size_t n, bool nothrow) {
    if (g_counting.load(std::memory_order_relaxed)) {
        const long k = ++g_allocations;
        if (k == g_failAt.load(std::memory_order_relaxed)) {
            g_failedNothrow = nothrow;
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
    }
    void* p = std::malloc(n ? n : 1);
    // ORVEX_TRACE_ALLOCATION=N prints where allocation N of a counted run is made.
    static const long traceAt = std::getenv("ORVEX_TRACE_ALLOCATION")
                                    ? std::atol(std::getenv("ORVEX_TRACE_ALLOCATION"))
                                    : 0;
    if (traceAt != 0 && g_counting.load() && g_allocations.load() == traceAt) {
        void* frames[40];
        backtrace_symbols_fd(frames, backtrace(frames, 40), 2);
    }
    if (!p) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    ++g_live;
    return p;
}

void release(void* p) {
    if (!p) return;
    --g_live;
    std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n, false); }
void* operator new[](size_t n) { return allocate(n, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, true); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace Vantor;

constexpr size_t kGuard = 256;
constexpr uint8_t kGuardByte = 0x5A;
constexpr const char* kPath = "C:\\maps\\alloc.orx";

// A small RGB file with several blocks and code blocks per subband,
// georeference and a no-data value, written by the project's encoder.
std::vector<uint8_t> fixtureFile(int32_t bands) {
    const int32_t w = 48, h = 40;
    std::vector<uint8_t> px(size_t(w) * h * bands);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7919) % 251 + (i / 211) % 5);
    EncodeOptions o;
    o.levels = 2;
    o.blockSize = 16;
    o.codeBlockWidth = 8;
    o.codeBlockHeight = 8;
    o.binWidth = 3.0f;
    o.threads = 1;
    OrvexWriter writer(o);
    writer.setCreationDate("2024-01-01T00:00:00Z");
    WriterGeoreference g;
    g.ulX = 1000.5;
    g.ulY = 2000.5;
    writer.setGeoreference(g);
    writer.setNoData(std::vector<uint8_t>(size_t(bands), 0));
    EncodeSource src;
    src.pixels = px.data();
    src.width = w;
    src.height = h;
    src.bands = bands;
    std::ostringstream out;
    writer.write(src, out);
    const std::string s = out.str();
    return std::vector<uint8_t>(s.begin(), s.end());
}

constexpr int32_t kViewWidth = 40, kViewHeight = 34;
constexpr size_t kRowBytes = (size_t(kViewWidth) * 3 + 3) / 4 * 4;

// What one run ended in. Kept free of allocations of its own, so that the
// counts measure the library alone.
struct RunResult {
    bool completed = false;
    bool outOfMemory = false;
    char otherFailure[512] = {};  // any other exception, with its text

    void note(const char* kind, const char* text) {
        std::snprintf(otherFailure, sizeof otherFailure, "%s: %s", kind, text ? text : "");
    }
};

// The caller's side of a decode, made before the counting starts: the
// display description, the fill pixel and the pixel memory with guard bytes
// on both sides of the rows.
struct Caller {
    ImageBufferInfo info{Layout::BIP, ColorSpace::RGB, 3, SampleType::Uint8};
    Pixel fill;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kGuard + kRowBytes * kViewHeight + kGuard);

    explicit Caller(const std::shared_ptr<orvex_test::MemoryStreamSource>& source) {
        const int32_t bgr[3] = {2, 1, 0};
        info.setBandMap(bgr);
        info.setRowAlignment(4);
        fill = OrvexFile(FileSpecification(kPath, source)).noDataPixel();
    }
};

// Opens the file and decodes a view past its right edge in strips of 16
// rows, counting (and failing) allocations from the open to the end of the
// decode when `counted` is set.
RunResult openAndDecode(const std::shared_ptr<orvex_test::MemoryStreamSource>& source, int model,
                        Caller& caller, bool counted) {
    RunResult r;
    std::fill(caller.pixels.begin(), caller.pixels.end(), kGuardByte);
    ImageBuffer buffer(caller.info, caller.pixels.data() + kGuard);
    buffer.setFillPixel(caller.fill);
    buffer.setStripHeight(16);
    const FileSpecification spec(kPath, source);
    g_allocations = 0;
    g_counting = counted;
    try {
        OrvexFile file(spec, model);
        OrvexNavigator navigator(file);
        navigator.setRegion(0, Rectangle(12, 3, 12 + kViewWidth - 1, 3 + kViewHeight - 1));
        navigator.decode(buffer);
        r.completed = true;
    } catch (const OutOfMemoryException&) {
        r.outOfMemory = true;
    } catch (const Exception& e) {
        r.note("Vantor::Exception", e.getMessage());
    } catch (const std::bad_alloc&) {
        r.note("std::bad_alloc", "");
    } catch (const std::exception& e) {
        r.note("std::exception", e.what());
    }
    g_counting = false;
    return r;
}

bool guardsIntact(const std::vector<uint8_t>& pixels) {
    for (size_t i = 0; i < kGuard; ++i)
        if (pixels[i] != kGuardByte || pixels[pixels.size() - 1 - i] != kGuardByte) return false;
    return true;
}

// A memory model, and whether the streams take read-ahead hints (as those on
// the operating system's files do), which adds the decoder's hint pass.
class AllocationFailure : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(AllocationFailure, EveryFailedAllocationEndsInOutOfMemoryWithNothingLeaked) {
    const int model = GetParam().first;
    auto source = std::make_shared<orvex_test::MemoryStreamSource>();
    source->put(kPath, fixtureFile(3));
    source->takeHints(GetParam().second);
    Caller caller(source);

    // A warm-up run sets up what the process keeps for good (transformer
    // registry, status tables, locale facets); the counted run measures one
    // open-and-decode.
    const RunResult warm = openAndDecode(source, model, caller, false);
    ASSERT_TRUE(warm.completed) << warm.otherFailure;
    g_failAt = 0;
    const long before = g_live.load();
    const RunResult reference = openAndDecode(source, model, caller, true);
    long total = g_allocations.load();
    // malloc's per-thread caches count freed blocks as in use; ctest turns
    // them off (GLIBC_TUNABLES) so that heap bytes can be compared exactly.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool exactHeap = tunables && std::strstr(tunables, "tcache_count=0") &&
                           std::strstr(tunables, "mxfast=0");
    if (!exactHeap) std::fprintf(stderr, "note: heap bytes not compared (see GLIBC_TUNABLES in CMakeLists.txt)\n");
    ASSERT_TRUE(reference.completed) << reference.otherFailure;
    if (GetParam().second) {
        ASSERT_GT(source->hints(), 0) << "the decode gave no hints";
    }
    ASSERT_EQ(g_live.load(), before) << "a successful run leaks";
    ASSERT_TRUE(guardsIntact(caller.pixels));
    ASSERT_GT(total, 50);
    const std::vector<uint8_t> expected = caller.pixels;

    int failures = 0;
    // ORVEX_FAIL_ONLY=N fails allocation N alone (for a debugger).
    long first = 1;
    if (const char* only = std::getenv("ORVEX_FAIL_ONLY")) first = total = std::atol(only);
    for (long n = first; n <= total && failures < 10; ++n) {
        g_failAt = n;
        g_failedNothrow = false;
        const long liveBefore = g_live.load();
        // The heap in use, for blocks the library takes from malloc directly.
        const size_t heapBefore = mallinfo2().uordblks;
        const RunResult r = openAndDecode(source, model, caller, true);
        g_failAt = 0;
        const long leaked = g_live.load() - liveBefore;
        const long leakedBytes = exactHeap ? long(mallinfo2().uordblks) - long(heapBefore) : 0;
        const bool guards = guardsIntact(caller.pixels);
        // A failed nothrow allocation may be worked around (stable_sort then
        // sorts in place); the pixels must then be exactly those of a full run.
        const bool handled = r.outOfMemory || (r.completed && g_failedNothrow && caller.pixels == expected);
        const bool ok = handled && leaked == 0 && leakedBytes == 0 && guards &&
                        source->openStreams() == 0;
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "allocation " << n << " of " << total << " (model " << model << "): "
                          << (r.completed      ? "the run completed as if nothing failed"
                              : r.outOfMemory  ? "OutOfMemoryException"
                                               : r.otherFailure)
                          << ", " << leaked << " allocations and " << leakedBytes
                          << " heap bytes leaked"
                          << (guards ? "" : ", guard bytes overwritten") << ", "
                          << source->openStreams() << " streams open";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MemoryModels, AllocationFailure,
                         ::testing::Values(std::pair{0, false}, std::pair{1, false},
                                           std::pair{3, false}, std::pair{0, true}),
                         [](const ::testing::TestParamInfo<std::pair<int, bool>>& info) {
                             return "model" + std::to_string(info.param.first) +
                                    (info.param.second ? "_hints" : "");
                         });

}  // namespace
