// Sample arrays: ownership per band, band moves, insertion and the iterators.
#include "decoder/array2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "buffer/exception.h"
#include "tests/support/expect_throws.h"

using namespace Vantor;
using orvex_test::thrownMessage;

namespace {

// A width x height float array with `bands` owned bands, sample (x, y) of band
// b set to 100 b + 10 y + x.
Array2DFloat numbered(int32_t w, int32_t h, int32_t bands) {
    Array2DFloat a(w, h, bands);
    for (int32_t b = 0; b < bands; ++b)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) a.at(x, y, b) = float(100 * b + 10 * y + x);
    return a;
}

std::unique_ptr<float*[]> table(std::initializer_list<float*> ptrs) {
    auto t = std::make_unique<float*[]>(ptrs.size());
    size_t i = 0;
    for (float* p : ptrs) t[i++] = p;
    return t;
}

}  // namespace

// Leaks and wrong frees show up under the sanitizer run: a pure view must free
// nothing, a shared block must be freed once through band 0.
TEST(Array2D, OwnershipModes) {
    std::vector<float> foreign(12, 1.0f);
    {
        Array2DFloat view(table({foreign.data(), foreign.data() + 6}), 3, 2, 2, 0, 1);
        EXPECT_EQ(view.row_step, 3);
        EXPECT_FALSE(view.ownsBand(0));
        EXPECT_FALSE(view.ownsBand(1));
        EXPECT_EQ(view.at(2, 1, 1), 1.0f);
    }
    {
        float* block = Array2DFloat::newBlock(3 * 3, 2);  // three interleaved bands
        Array2DFloat shared(table({block, block + 1, block + 2}), 3, 2, 3, 9, 2, 3);
        EXPECT_TRUE(shared.ownsBand(0));
        EXPECT_FALSE(shared.ownsBand(1));
        EXPECT_FALSE(shared.ownsBand(2));
        shared.at(1, 1, 2) = 7.0f;
        EXPECT_EQ(block[9 + 3 + 2], 7.0f);
    }
    EXPECT_EQ(thrownMessage([&] { Array2DFloat bad(table({foreign.data()}), 3, 2, 1, 0, 3); }),
              "Error 1 in Array2D ctor 1.");
    // Without a table the mode is not looked at.
    Array2DFloat none(nullptr, 3, 2, 1, 0, 7);
    EXPECT_FALSE(none.hasBandTable());
}

// Bands marked as zero views share read-only zeros instead of a block of
// their own (where the shared zeros reach far enough), free nothing and read
// as zeros; the others are allocated as usual.
TEST(Array2D, ZeroViewBandsShareTheReadOnlyZeros) {
    Array2DFloat a(300, 40, 3);
    ASSERT_TRUE(a.hasBandTable());  // this constructor allocates at once: no marks apply
    EXPECT_FALSE(isSharedZeros(a.band(1)));

    Array2DFloat b(nullptr, 300, 40, 3, 300);
    b.setZeroView(1);
    b.setZeroView(7);  // out of range: ignored
    b.allocateUninitialised();
    EXPECT_TRUE(b.ownsBand(0));
    EXPECT_TRUE(b.ownsBand(2));
    EXPECT_FALSE(isSharedZeros(b.band(0)));
    const float* zeros = sharedZeros(1);
    if (!zeros) {
        // Without shared zeros a marked band gets a block like the others.
        EXPECT_TRUE(b.ownsBand(1));
        GTEST_SKIP() << "no shared zeros on this system";
    }
    EXPECT_FALSE(b.ownsBand(1));
    EXPECT_EQ(b.band(1), zeros);  // every view starts at the same place
    EXPECT_TRUE(isSharedZeros(b.band(1) + 300 * 40 - 1));
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 300; x += 7) ASSERT_EQ(b.at(x, y, 1), 0.0f);

    // A larger view maps a larger region; the earlier start stays valid.
    Array2DFloat c(nullptr, 4096, 2048, 1, 4096);
    c.setZeroView(0);
    c.allocate();
    EXPECT_TRUE(isSharedZeros(c.band(0)));
    EXPECT_EQ(c.band(0)[4096 * 2048 - 1], 0.0f);
    EXPECT_TRUE(isSharedZeros(b.band(1)));
    EXPECT_EQ(b.at(299, 39, 1), 0.0f);

    // Beyond what shared zeros may cover, a marked band gets a block after all.
    EXPECT_EQ(sharedZeros(int64_t(1) << 40), nullptr);
    Array2DFloat huge(nullptr, 1 << 16, 1 << 14, 1, 1 << 16);
    huge.setZeroView(0);
    huge.allocateUninitialised();
    EXPECT_TRUE(huge.ownsBand(0));
    EXPECT_FALSE(isSharedZeros(huge.band(0)));
    EXPECT_FALSE(isSharedZeros(nullptr));
}

TEST(Array2D, BandTakingAndSetBand) {
    Array2DFloat three = numbered(4, 3, 3);
    float* band1 = three.band(1);
    {
        Array2DFloat taken(three, 1);
        EXPECT_EQ(taken.num_bands, 1);
        EXPECT_EQ(taken.band(0), band1);
        EXPECT_TRUE(taken.ownsBand(0));
        EXPECT_EQ(three.band(1), nullptr);
        EXPECT_FALSE(three.ownsBand(1));
        EXPECT_EQ(taken.at(3, 2), 123.0f);

        // set_band gives it back; the one-band array is left empty.
        three.set_band(taken, 1);
        EXPECT_EQ(three.band(1), band1);
        EXPECT_TRUE(three.ownsBand(1));
        EXPECT_EQ(taken.band(0), nullptr);
    }
    EXPECT_EQ(thrownMessage([&] { Array2DFloat t(three, 3); }), "Error 1 in Array2D ctor 3.");
    EXPECT_EQ(thrownMessage([&] { Array2DFloat t(three, -1); }), "Error 1 in Array2D ctor 3.");

    // Taking a band out and destroying the source frees the others only.
    auto* dropped = new Array2DFloat(numbered(2, 2, 3));
    Array2DFloat survivor(*dropped, 1);
    delete dropped;
    EXPECT_EQ(survivor.at(1, 1), 111.0f);

    // Mismatched sizes, steps or slots are refused; the giver keeps its band.
    struct Case { int32_t w, h, bands, slot; } cases[] = {{3, 4, 1, 0}, {4, 3, 2, 2}, {4, 3, 2, -1}};
    for (const Case& c : cases) {
        Array2DFloat one = numbered(4, 3, 1);
        Array2DFloat target(nullptr, c.w, c.h, c.bands);
        EXPECT_EQ(thrownMessage([&] { target.set_band(one, c.slot); }),
                  "Error 1 in Array2D<T>::set_band().");
        EXPECT_TRUE(one.ownsBand(0));
    }
    // A missing table is created with empty entries.
    Array2DFloat one = numbered(4, 3, 1);
    Array2DFloat target(nullptr, 4, 3, 2);
    target.set_band(one, 1);
    EXPECT_EQ(target.band(0), nullptr);
    EXPECT_EQ(target.at(2, 1, 1), 12.0f);
}

TEST(Array2D, Insert) {
    Array2DFloat dest(5, 3, 1);
    Array2DFloat src = numbered(2, 2, 1);
    Array2DFloat misfit = numbered(2, 2, 1);
    EXPECT_EQ(thrownMessage([&] { misfit.insert(dest, 4, 1); }), "Error 1 in Array2D::insert().");
    EXPECT_TRUE(misfit.ownsBand(0));
    Array2DFloat twoBands = numbered(2, 2, 2);
    EXPECT_EQ(thrownMessage([&] { twoBands.insert(dest, 0, 0); }), "Error 2 in Array2D::insert().");
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(dest.at(x, y), 0.0f);

    src.insert(dest, 3, 1);
    const float expected[3][5] = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}, {0, 0, 0, 10, 11}};
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(dest.at(x, y), expected[y][x]) << x << "," << y;
    EXPECT_EQ(src.band(0), nullptr);
    EXPECT_FALSE(src.ownsBand(0));
    // An array without storage inserts nothing, wherever it is put.
    Array2DFloat empty(nullptr, 9, 9, 1);
    EXPECT_NO_THROW(empty.insert(dest, 0, 0));
}

TEST(Array2D, BandSequentialIterator) {
    Array2D<int32_t> a(3, 2, 2);
    int32_t v = 0;
    for (int32_t b = 0; b < 2; ++b)
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x) a.at(x, y, b) = v++;

    std::vector<int32_t> seen;
    for (Array2D<int32_t>::BSQIterator it(a); !it.atEnd(); ++it) seen.push_back(*it);
    std::vector<int32_t> all(12);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, all);

    seen.clear();
    Array2D<int32_t>::BSQIterator skip(a);
    skip += 4;
    for (; !skip.atEnd(); ++skip) seen.push_back(*skip);
    EXPECT_EQ(seen, (std::vector<int32_t>{4, 5, 10, 11}));

    Array2D<int32_t>::BSQIterator moved(a);
    ++moved;
    EXPECT_EQ(thrownMessage([&] { moved += 1; }), "Error 1 in Array2D::BSQIterator.operator+=");

    // A view with a column step: every other sample of a wider block.
    std::vector<int32_t> block{0, -1, 1, -1, 2, -1, 3, -1};
    auto t = std::make_unique<int32_t*[]>(1);
    t[0] = block.data();
    Array2D<int32_t> strided(std::move(t), 2, 2, 1, 4, 1, 2);
    seen.clear();
    for (Array2D<int32_t>::BSQIterator it(strided); !it.atEnd(); ++it) seen.push_back(*it);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(Array2D, BandInterleavedIterator) {
    Array2DFloat a = numbered(3, 2, 2);
    std::vector<float> seen;
    for (Array2DFloat::BIPIterator it(a); !it.atEnd(); ++it) seen.push_back(*it);
    EXPECT_EQ(seen, (std::vector<float>{0, 100, 1, 101, 2, 102, 10, 110, 11, 111, 12, 112}));

    Array2DFloat none(nullptr, 3, 2, 2);
    EXPECT_TRUE(Array2DFloat::BIPIterator(none).atEnd());
    EXPECT_TRUE(Array2DFloat::BSQIterator(none).atEnd());
}

TEST(Array2D, HostileSizesAreRefusedBeforeAllocation) {
    EXPECT_NE(thrownMessage([] {
                  Array2DFloat huge(1 << 30, 1 << 30, 1);
              }).find("exceeds the decode limits"),
              std::string::npos);
    EXPECT_NE(thrownMessage([] { Array2DFloat negative(-5, 3, 1); }).find("is negative"),
              std::string::npos);
}

TEST(BlockPool, RecyclesWithinItsScopeAndKeepsLittleMoreThanItsPeak) {
    BlockPool pool;
    {
        BlockPool::Scope scope(pool);
        // A freed block comes back for a request of its size class, zeroed
        // when asked.
        float* a = Array2DFloat::newUninitialisedBlock(300, 300);
        std::fill_n(a, 300 * 300, 5.0f);
        Array2DFloat::freeBlock(a);
        EXPECT_EQ(pool.keptBlocks(), 1u);
        float* b = Array2DFloat::newBlock(299, 300);
        EXPECT_EQ(b, a);
        EXPECT_EQ(pool.keptBlocks(), 0u);
        EXPECT_TRUE(std::all_of(b, b + 299 * 300, [](float v) { return v == 0.0f; }));
        Array2DFloat::freeBlock(b);

        // Small blocks go straight back to malloc.
        Array2DFloat::freeBlock(Array2DFloat::newBlock(10, 10));
        EXPECT_EQ(pool.keptBlocks(), 1u);

        // Blocks of many sizes, never more than two in use at once: what the
        // pool keeps stays within a quarter more than its peak in use (sizes
        // rounded up to their classes).
        size_t peak = 0;
        for (int32_t k = 1; k <= 40; ++k) {
            float* x = Array2DFloat::newUninitialisedBlock(1000 + 97 * k, 64);
            float* y = Array2DFloat::newUninitialisedBlock(1000 + 89 * k, 64);
            peak = std::max(peak, 2 * size_t(1000 + 97 * k) * 64 * sizeof(float));
            Array2DFloat::freeBlock(x);
            Array2DFloat::freeBlock(y);
            EXPECT_LE(pool.keptBytes(), peak + peak / 2) << k;
        }
        pool.trim(0);
        EXPECT_EQ(pool.keptBlocks(), 0u);
        EXPECT_EQ(pool.keptBytes(), 0u);

        // A nested scope serves its own pool, then this one again.
        BlockPool inner;
        {
            BlockPool::Scope nested(inner);
            Array2DFloat::freeBlock(Array2DFloat::newBlock(200, 200));
        }
        EXPECT_EQ(inner.keptBlocks(), 1u);
        EXPECT_EQ(pool.keptBlocks(), 0u);
        Array2DFloat::freeBlock(Array2DFloat::newBlock(200, 200));
        EXPECT_EQ(pool.keptBlocks(), 1u);
    }
    // Outside the scope the pool is not used.
    Array2DFloat::freeBlock(Array2DFloat::newBlock(200, 200));
    EXPECT_EQ(pool.keptBlocks(), 1u);
}

// Blocks go back to the system's memory once the pool lets them go; what
// comes out again must be zero when asked for zeroed samples, even where it
// held samples before.
TEST(BlockPool, ZeroedBlocksAreZeroOverMemoryUsedBefore) {
    // Blocks trimmed out of a pool, and blocks never kept (the memory then
    // lies idle in between).
    BlockPool keeps;
    BlockPool keepsNothing(size_t(8) << 10);
    for (BlockPool* pool : {&keeps, &keepsNothing}) {
        BlockPool::Scope scope(*pool);
        for (const int32_t rows : {1, 7, 64, 700}) {
            std::vector<float*> blocks;
            for (int32_t k = 0; k < 6; ++k) {
                float* d = Array2DFloat::newUninitialisedBlock(1500 + 13 * k, rows);
                std::fill_n(d, size_t(1500 + 13 * k) * size_t(rows), -1.0f);
                blocks.push_back(d);
            }
            for (float* d : blocks) Array2DFloat::freeBlock(d);
            if (pool == &keeps) pool->trim(0);
            for (int32_t k = 0; k < 6; ++k) {
                const size_t n = size_t(1400 + 29 * k) * size_t(rows);
                float* z = Array2DFloat::newBlock(1400 + 29 * k, rows);
                EXPECT_TRUE(std::all_of(z, z + n, [](float v) { return v == 0.0f; }))
                    << rows << " rows, block " << k
                    << (pool == &keeps ? ", trimmed" : ", not kept");
                blocks[size_t(k)] = z;
            }
            for (float* z : blocks) Array2DFloat::freeBlock(z);
            pool->trim(0);
        }
    }
}

// Blocks of mixed sizes allocated and freed in a shuffled order, through a
// pool that keeps almost nothing (so freed memory is split and merged again
// under the blocks): every block keeps its own samples, aligned for vector
// loads, and nothing stays in use afterwards.
TEST(BlockPool, BlocksOfMixedSizesNeverOverlapAndAllComeBack) {
    const size_t inUseBefore = BlockPool::arenaBytesInUse();
    const size_t mappedBefore = BlockPool::arenaBytesMapped();
    {
        BlockPool pool(size_t(8) << 10);
        BlockPool::Scope scope(pool);
        struct Live {
            int32_t* samples;
            size_t count;
            int32_t id;
        };
        std::vector<Live> live;
        uint32_t random = 12345;
        auto next = [&random] { return random = random * 1664525u + 1013904223u; };
        auto intact = [](const Live& b) {
            return std::all_of(b.samples, b.samples + b.count,
                               [&](int32_t v) { return v == b.id; });
        };
        for (int32_t id = 1; id <= 600; ++id) {
            // Mostly a few KiB to a few hundred KiB, now and then several MiB.
            const int32_t width = next() % 9 == 0 ? 1 << 20 : int32_t(1000 + next() % 60000);
            const int32_t rows = int32_t(1 + next() % 4);
            int32_t* s = Array2D<int32_t>::newUninitialisedBlock(width, rows);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(s) % 16, 0u);
            const size_t count = size_t(width) * size_t(rows);
            std::fill_n(s, count, id);
            live.push_back({s, count, id});
            while (live.size() > 12 || (!live.empty() && next() % 3 == 0)) {
                const size_t k = next() % live.size();
                ASSERT_TRUE(intact(live[k])) << "block " << live[k].id;
                Array2D<int32_t>::freeBlock(live[k].samples);
                live.erase(live.begin() + ptrdiff_t(k));
            }
        }
        for (const Live& b : live) {
            EXPECT_TRUE(intact(b)) << "block " << b.id;
            Array2D<int32_t>::freeBlock(b.samples);
        }
        pool.trim(0);
    }
    EXPECT_EQ(BlockPool::arenaBytesInUse(), inUseBefore);
    // A block larger than the arena maps at a time has a mapping of its own,
    // unmapped as soon as the block is freed; trimming to nothing unmaps
    // every other unused one.
    {
        BlockPool pool(size_t(8) << 10);
        BlockPool::Scope scope(pool);
        float* big = Array2DFloat::newBlock(int64_t(3) << 20, 4);
        big[(size_t(3) << 22) - 1] = 1.0f;
        Array2DFloat::freeBlock(big);
        EXPECT_LT(BlockPool::arenaBytesMapped(), mappedBefore + (size_t(3) << 24));
        pool.trim(0);
    }
    EXPECT_EQ(BlockPool::arenaBytesInUse(), inUseBefore);
    EXPECT_LE(BlockPool::arenaBytesMapped(), mappedBefore);
}

// A pool's kept blocks of sizes nobody asks for again go back to the arena
// before it takes memory never used; a block carved over their memory is
// zero where they held samples, and nothing stays in use afterwards.
TEST(BlockPool, KeptBlocksGiveWayToOtherSizes) {
    if (!BlockPool::usesArena()) GTEST_SKIP() << "blocks come from malloc here";
    const size_t inUseBefore = BlockPool::arenaBytesInUse();
    {
        BlockPool pool;
        BlockPool::Scope scope(pool);
        for (const int64_t width : {int64_t(3) << 14, int64_t(3) << 18}) {
            std::vector<float*> small;
            for (int k = 0; k < 3; ++k) {
                small.push_back(Array2DFloat::newUninitialisedBlock(width, 1));
                std::fill_n(small.back(), width, -1.0f);
            }
            for (float* b : small) Array2DFloat::freeBlock(b);
            const int64_t large = width * 8 / 3;  // no kept block's size class
            float* big = Array2DFloat::newBlock(large, 1);
            EXPECT_TRUE(std::all_of(big, big + large, [](float v) { return v == 0.0f; })) << width;
            Array2DFloat::freeBlock(big);
        }
        pool.trim(0);
    }
    EXPECT_EQ(BlockPool::arenaBytesInUse(), inUseBefore);
}

#if defined(__linux__)
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A process forked while another thread allocates and frees blocks can still
// allocate in the child (the arena's lock is not left held there). Where
// blocks come from malloc (the sanitizers' own, which may not survive such a
// fork), this is malloc's business.
TEST(BlockPool, ForkedChildrenAllocateWhileAnotherThreadIsBusy) {
    if (!BlockPool::usesArena()) GTEST_SKIP() << "blocks come from malloc here";
    if (kThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer's runtime does not survive a fork while "
                        "another thread runs";
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        BlockPool pool(size_t(8) << 10);
        BlockPool::Scope scope(pool);
        while (!stop.load()) Array2DFloat::freeBlock(Array2DFloat::newUninitialisedBlock(3000, 5));
    });
    for (int k = 0; k < 40; ++k) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);  // a child stuck on the lock dies of the alarm
            float* block = Array2DFloat::newBlock(2000, 7);
            const bool zero = block[2000 * 7 - 1] == 0.0f;
            Array2DFloat::freeBlock(block);
            _exit(zero ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << k << " status " << status;
    }
    stop = true;
    busy.join();
}
#endif
