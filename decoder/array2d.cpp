// Sample arrays, their iterators, and the pool and page arena their blocks come from.
#include "decoder/array2d.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <mutex>
#include <utility>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"

// Large blocks come from the page arena below on Linux; elsewhere, and under
// the memory checkers (which watch malloc's blocks only), from malloc.
#if defined(__linux__)
#define ORVEX_PAGE_ARENA 1
#if defined(__SANITIZE_ADDRESS__)
#undef ORVEX_PAGE_ARENA
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#undef ORVEX_PAGE_ARENA
#endif
#endif
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(ORVEX_PAGE_ARENA)
#include <pthread.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace Vantor {

namespace {

// Every block carries its size in a header in front of the samples, so that
// whichever pool is current when it is freed can keep it.
constexpr size_t kHeader = 32;  // keeps the samples 16-byte aligned
// Smaller blocks come from malloc's own free lists cheaply; only larger ones
// are rounded to a size class and kept.
constexpr size_t kCachedMinimum = BlockPool::kMinimumBytes;
// What the pool of a thread outside every decode keeps at most.
constexpr size_t kDefaultPoolBytes = size_t(32) << 20;

size_t& blockSize(char* base) { return *reinterpret_cast<size_t*>(base); }

// Sizes from kCachedMinimum on are rounded up to eight classes per power of
// two (at most 12.5 % more), so that blocks whose sizes differ by a few rows
// from strip to strip are interchangeable.
size_t sizeClass(size_t bytes) {
    if (bytes < kCachedMinimum) return bytes;
    const int top = 63 - __builtin_clzll(uint64_t(bytes));
    const size_t step = size_t(1) << (top - 3);
    if (bytes > std::numeric_limits<size_t>::max() - step) throw OutOfMemoryException();
    return (bytes + step - 1) & ~(step - 1);
}

// The bucket of a size class: eight per power of two from kCachedMinimum on.
size_t bucketOf(size_t classBytes) {
    const int top = 63 - __builtin_clzll(uint64_t(classBytes));
    const size_t sub = (classBytes >> (top - 3)) & 7;  // 0 ... 7, or 0 of the next power
    return size_t(top - __builtin_ctzll(uint64_t(kCachedMinimum))) * 8 + sub;
}

thread_local BlockPool* t_currentPool = nullptr;

#if defined(ORVEX_PAGE_ARENA)

// The memory of the pooled blocks: 2 MiB-aligned mappings marked for
// transparent huge pages, shared by every thread. A decode's first touch of
// fresh memory is then one fault per 2 MiB instead of one per 4 KiB (in a
// virtual machine each fault costs microseconds, and the threads of a decode
// contend for the kernel's locks on them). Blocks are carved best-fit from
// the free spans of the mappings, and freed blocks merge with their free
// neighbours, so memory given up by one size serves the next as malloc's
// does. Memory stays mapped while a mapping has a block in use; one entirely
// free mapping of the usual size is kept for the next decode (its pages
// reclaimable by the system meanwhile), others are unmapped.
class PageArena {
  public:
    static PageArena& instance() {
        // Never destroyed: threads' pools may free blocks during exit.
        static PageArena* arena = [] {
            auto* a = new PageArena;
            // A child forked while another thread held the lock would find it
            // held for good; forking waits for the lock instead.
            pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                           [] { instance().mutex_.unlock(); });
            return a;
        }();
        return *arena;
    }

    // Whether the arena serves at all (not under valgrind, which checks
    // malloc's blocks only).
    static bool enabled() {
#if defined(RUNNING_ON_VALGRIND)
        static const bool onValgrind = RUNNING_ON_VALGRIND != 0;
        return !onValgrind;
#else
        return true;
#endif
    }

    // `bytes` bytes aligned to kGrain, their first `zeroBytes` zero; null
    // when the system has no memory for them, or (with `onlyUsedMemory`)
    // when they would have to take memory never handed out before.
    char* allocate(size_t bytes, size_t zeroBytes, bool onlyUsedMemory = false) {
        if (bytes > std::numeric_limits<size_t>::max() / 4) return nullptr;
        const size_t need = roundUp(bytes, kGrain);
        char* block = nullptr;
        size_t dirty = 0;  // bytes at the start of the block that held data before
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Best fit within memory already used (its pages are in place:
            // fresh pages are what costs, in a virtual machine above all),
            // else best fit anywhere.
            Chunk* chunk = nullptr;
            size_t spanIndex = 0;
            bool inUsed = false;
            const bool small = need <= kSmallBytes;
            for (Chunk& c : chunks_) {
                if (c.small != small) continue;
                const size_t used = std::min(c.bytes, roundUp(c.touched, kHugePage));
                for (size_t i = 0; i < c.free.size(); ++i) {
                    const Span& s = c.free[i];
                    if (s.bytes < need) continue;
                    const bool fits = s.offset + need <= used;
                    if (!chunk || (fits && !inUsed) ||
                        (fits == inUsed && s.bytes < chunk->free[spanIndex].bytes)) {
                        chunk = &c;
                        spanIndex = i;
                        inUsed = fits;
                    }
                }
            }
            if (onlyUsedMemory && !inUsed) return nullptr;
            if (!chunk) {
                chunk = mapChunk(std::max(kChunkBytes, roundUp(need, kHugePage)), small);
                if (!chunk) return nullptr;
                spanIndex = 0;
            }
            Span& s = chunk->free[spanIndex];
            const size_t offset = s.offset;
            s.offset += need;
            s.bytes -= need;
            if (s.bytes == 0) chunk->free.erase(chunk->free.begin() + ptrdiff_t(spanIndex));
            if (chunk->used == 0) --emptyChunks_;
            chunk->used += need;
            used_ += need;
            dirty = chunk->touched > offset ? chunk->touched - offset : 0;
            chunk->touched = std::max(chunk->touched, offset + need);
            block = chunk->base + offset;
        }
        // Memory never handed out is still the system's zero pages.
        if (zeroBytes > 0 && dirty > 0) std::memset(block, 0, std::min(zeroBytes, dirty));
        return block;
    }

    void release(char* block, size_t bytes) noexcept {
        const size_t need = roundUp(bytes, kGrain);
        std::lock_guard<std::mutex> lock(mutex_);
        auto at = std::upper_bound(chunks_.begin(), chunks_.end(), block,
                                   [](const char* p, const Chunk& c) { return p < c.base; });
        if (at == chunks_.begin()) return;  // not the arena's: cannot happen
        Chunk& chunk = *(at - 1);
        const size_t offset = size_t(block - chunk.base);
        // The free spans are in address order; the block joins its neighbours.
        auto next = std::upper_bound(chunk.free.begin(), chunk.free.end(), offset,
                                     [](size_t o, const Span& s) { return o < s.offset; });
        const bool joinsPrevious =
            next != chunk.free.begin() && (next - 1)->offset + (next - 1)->bytes == offset;
        const bool joinsNext = next != chunk.free.end() && offset + need == next->offset;
        if (joinsPrevious && joinsNext) {
            (next - 1)->bytes += need + next->bytes;
            chunk.free.erase(next);
        } else if (joinsPrevious) {
            (next - 1)->bytes += need;
        } else if (joinsNext) {
            next->offset = offset;
            next->bytes += need;
        } else {
            try {
                chunk.free.insert(next, Span{offset, need});
            } catch (...) {
                // No memory for the span's entry: the span stays unused.
                return;
            }
        }
        chunk.used -= need;
        used_ -= need;
        if (chunk.used == 0) {
            ++emptyChunks_;
            // A mapping made for one large block is not kept for later: it
            // may hold far more than a decode needs again.
            if (emptyChunks_ > kEmptyChunksKept || chunk.bytes > kChunkBytes) {
                unmap(size_t(at - 1 - chunks_.begin()));
            } else if (chunk.touched > 0) {
                // The kept mapping's pages stay in place for the next decode
                // but become the system's to reclaim when it is short of
                // memory (their contents then count as dirty: see touched).
                // Whole huge pages, so that none is split.
                madvise(chunk.base, std::min(chunk.bytes, roundUp(chunk.touched, kHugePage)),
                        MADV_FREE);
            }
        }
    }

    // Unmaps every mapping without a block in use.
    void releaseIdle() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = chunks_.size(); i-- > 0;)
            if (chunks_[i].used == 0) unmap(i);
    }

    size_t mappedBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mapped_;
    }
    size_t usedBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return used_;
    }

    // Block addresses are multiples of this (the samples after the header
    // then start on a 32-byte boundary).
    static constexpr size_t kGrain = 64;

  private:
    static constexpr size_t kHugePage = size_t(2) << 20;
    // Address space reserved at a time; only pages touched take memory.
    static constexpr size_t kChunkBytes = size_t(32) << 20;
    static constexpr size_t kEmptyChunksKept = 1;
    static constexpr size_t kSpansReserved = 64;
    // Blocks up to this size (Huffman tables, small planes) come from
    // mappings of their own: among the planes, the holes they leave when
    // freed split the space the next strip's planes would fit in, which
    // then take memory never used (a 16384^2 RGB decode on one thread peaked
    // at 52 instead of 40 MB).
    static constexpr size_t kSmallBytes = size_t(64) << 10;

    struct Span {
        size_t offset;
        size_t bytes;
    };
    struct Chunk {
        char* base;
        size_t bytes;
        size_t used;     // bytes in blocks handed out
        size_t touched;  // everything from here on has never been handed out
        std::vector<Span> free;
        bool small = false;  // holds the blocks of at most kSmallBytes
    };

    static size_t roundUp(size_t v, size_t to) {
        return (v + to - 1) / to * to;
    }

    Chunk* mapChunk(size_t bytes, bool small) {
        if (bytes > std::numeric_limits<size_t>::max() - kHugePage) return nullptr;
        // Mapped with room to spare, then cut to a 2 MiB-aligned range.
        const size_t reserve = bytes + kHugePage;
        void* p =
            mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        char* start = static_cast<char*>(p);
        char* base =
            reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(start), kHugePage));
        if (base > start) munmap(start, size_t(base - start));
        char* end = base + bytes;
        if (start + reserve > end) munmap(end, size_t(start + reserve - end));
        // Without transparent huge pages the mapping still serves, a page at a time.
        madvise(base, bytes, MADV_HUGEPAGE);
        try {
            Chunk chunk{base, bytes, 0, 0, {}, small};
            // Room for the spans of a fragmented chunk from the start, so
            // that freeing a block seldom has to grow the list.
            chunk.free.reserve(kSpansReserved);
            chunk.free.push_back(Span{0, bytes});
            auto at = std::upper_bound(chunks_.begin(), chunks_.end(), base,
                                       [](const char* q, const Chunk& c) { return q < c.base; });
            at = chunks_.insert(at, std::move(chunk));
            mapped_ += bytes;
            ++emptyChunks_;
            return &*at;
        } catch (...) {
            munmap(base, bytes);
            return nullptr;
        }
    }

    void unmap(size_t index) noexcept {
        Chunk& chunk = chunks_[index];
        munmap(chunk.base, chunk.bytes);
        mapped_ -= chunk.bytes;
        --emptyChunks_;
        chunks_.erase(chunks_.begin() + ptrdiff_t(index));
    }

    std::mutex mutex_;
    std::vector<Chunk> chunks_;  // in address order
    size_t mapped_ = 0;
    size_t used_ = 0;
    size_t emptyChunks_ = 0;
};

#endif

// Memory for a block of `bytes` (header included) whose first `zeroBytes`
// are zero; null when there is none, or (with `onlyUsedMemory`, for pooled
// blocks from the arena) when only memory never used before would serve.
char* systemAllocate(size_t bytes, bool pooled, size_t zeroBytes, bool onlyUsedMemory = false) {
#if defined(ORVEX_PAGE_ARENA)
    if (pooled && PageArena::enabled())
        return PageArena::instance().allocate(bytes, zeroBytes, onlyUsedMemory);
#else
    (void)pooled;
    (void)onlyUsedMemory;
#endif
    // calloc gives zeroed pages cheaply.
    return static_cast<char*>(zeroBytes > 0 ? std::calloc(bytes, 1) : std::malloc(bytes));
}

void systemRelease(char* base, size_t bytes, bool pooled) noexcept {
#if defined(ORVEX_PAGE_ARENA)
    if (pooled && PageArena::enabled()) {
        PageArena::instance().release(base, bytes);
        return;
    }
#else
    (void)bytes;
    (void)pooled;
#endif
    std::free(base);
}

// How many size classes above the one asked for a kept block may come from.
constexpr size_t kLargerClasses = 2;

void* allocateBlock(size_t asked, bool zeroed) {
    if (asked == 0) asked = 1;  // an allocated band is never mistaken for a missing one
    const size_t bytes = sizeClass(asked);
    if (bytes > std::numeric_limits<size_t>::max() - kHeader) throw OutOfMemoryException();
    const bool pooled = bytes >= kCachedMinimum;
    BlockPool& pool = BlockPool::current();
    if (pooled) {
        if (char* base = pool.take(bytes)) {
            if (zeroed) std::memset(base + kHeader, 0, asked);
            return base + kHeader;
        }
        pool.noteFresh(bytes);
    }
    // The samples asked for are zeroed, not the rest of their size class.
    auto fresh = [&](bool onlyUsedMemory) {
        return systemAllocate(kHeader + bytes, pooled, zeroed ? kHeader + asked : 0,
                              onlyUsedMemory);
    };
    char* base = nullptr;
    if (pooled && pool.keptBlocks() > 0 && BlockPool::usesArena()) {
        // Blocks of other sizes kept by this pool go back to the arena, to
        // be merged and carved anew, before the arena takes memory never
        // used: the first strip of a decode, which allocates every size for
        // the first time, then fits in about the most it has in use at once.
        base = fresh(true);
        if (!base) pool.giveBackKept();
    }
    if (!base) base = fresh(false);
    if (!base && pool.keptBlocks() > 0) {
        // What the pool keeps may be what the system is short of.
        pool.trim(0);
        base = fresh(false);
    }
    if (!base) {
        if (pooled) pool.give(nullptr, bytes);  // takes the block back out of the count
        throw OutOfMemoryException();
    }
    blockSize(base) = bytes;
    return base + kHeader;
}

// Bytes of a width x height block of samples of `sampleBytes` each, checked.
size_t blockBytes(int64_t w, int64_t h, size_t sampleBytes, const std::string& context) {
    return checkedSize({w, h}, sampleBytes, "sample array",
                       context.empty() ? std::string("the decoder's memory") : context);
}

void releaseBlock(void* block) {
    if (!block) return;
    char* base = static_cast<char*>(block) - kHeader;
    const size_t bytes = blockSize(base);
    if (bytes >= kCachedMinimum)
        BlockPool::current().give(base, bytes);
    else
        systemRelease(base, kHeader + bytes, false);
}

}  // namespace

void* allocatePooledBytes(size_t bytes, bool zeroed) {
    return allocateBlock(bytes, zeroed);
}

void releasePooledBytes(void* block) noexcept {
    releaseBlock(block);
}

// A kept block's header holds, after its size, its neighbours in its
// bucket's list and when it was freed; keeping a block allocates nothing.
struct KeptHeader {
    size_t bytes;
    char* prev;
    char* next;
    uint64_t stamp;
};
static_assert(sizeof(KeptHeader) <= kHeader);

KeptHeader& header(char* base) { return *reinterpret_cast<KeptHeader*>(base); }

BlockPool::BlockPool(size_t capBytes) : cap_(capBytes) {}

BlockPool::~BlockPool() { evictOver(0); }

BlockPool& BlockPool::current() {
    if (t_currentPool) return *t_currentPool;
    thread_local BlockPool fallback(kDefaultPoolBytes);
    return fallback;
}

BlockPool::Scope::Scope(BlockPool& pool) : previous_(t_currentPool) { t_currentPool = &pool; }

BlockPool::Scope::~Scope() { t_currentPool = previous_; }

size_t BlockPool::bound() const { return cap_ ? cap_ : high_ + high_ / 4; }

char* BlockPool::take(size_t bytes) {
    const size_t first = bucketOf(bytes);
    // A block of the size class asked for, or else of one of the next two
    // (at most a quarter larger): sizes drift by a few rows from strip to
    // strip, and a block kept is cheaper than fresh memory.
    for (size_t k = first; k < first + kLargerClasses + 1 && k < kBuckets; ++k) {
        if (!buckets_[k].newest) continue;
        // The most recently freed: likeliest still in the processor's caches.
        char* base = buckets_[k].newest;
        unlink(k, base);
        live_ += blockSize(base);
        return base;
    }
    return nullptr;
}

void BlockPool::unlink(size_t k, char* base) noexcept {
    KeptHeader& h = header(base);
    (h.prev ? header(h.prev).next : buckets_[k].oldest) = h.next;
    (h.next ? header(h.next).prev : buckets_[k].newest) = h.prev;
    --blocks_;
    kept_ -= h.bytes;
}

void BlockPool::noteFresh(size_t bytes) {
    live_ += bytes;
    high_ = std::max(high_, live_);
    // Kept blocks of other sizes give way before the new block is made.
    if (cap_ == 0) evictOver(bound() > live_ ? bound() - live_ : 0);
}

void BlockPool::give(char* base, size_t bytes) noexcept {
    live_ -= std::min(live_, bytes);
    if (!base) return;
    const size_t k = bytes < kCachedMinimum ? kBuckets : bucketOf(bytes);
    if (k >= kBuckets || (cap_ && bytes > cap_)) {
        systemRelease(base, kHeader + bytes, bytes >= kCachedMinimum);
        return;
    }
    KeptHeader& h = header(base);
    h.prev = buckets_[k].newest;
    h.next = nullptr;
    h.stamp = ++clock_;
    (h.prev ? header(h.prev).next : buckets_[k].oldest) = base;
    buckets_[k].newest = base;
    ++blocks_;
    kept_ += bytes;
    evictOver(cap_ ? cap_ : (bound() > live_ ? bound() - live_ : 0));
}

void BlockPool::evictOver(size_t limit) noexcept {
    while (kept_ > limit && blocks_ > 0) {
        // The block freed longest ago goes first; each bucket is in freeing order.
        size_t oldest = kBuckets;
        for (size_t k = 0; k < kBuckets; ++k)
            if (buckets_[k].oldest &&
                (oldest == kBuckets ||
                 header(buckets_[k].oldest).stamp < header(buckets_[oldest].oldest).stamp))
                oldest = k;
        char* base = buckets_[oldest].oldest;
        unlink(oldest, base);
        systemRelease(base, kHeader + header(base).bytes, true);
    }
}

void BlockPool::trim(size_t bytes) {
    evictOver(bytes);
    high_ = live_;
#if defined(ORVEX_PAGE_ARENA)
    if (bytes == 0 && PageArena::enabled()) PageArena::instance().releaseIdle();
#endif
}

bool BlockPool::usesArena() {
#if defined(ORVEX_PAGE_ARENA)
    return PageArena::enabled();
#else
    return false;
#endif
}

size_t BlockPool::arenaBytesInUse() {
#if defined(ORVEX_PAGE_ARENA)
    if (PageArena::enabled()) return PageArena::instance().usedBytes();
#endif
    return 0;
}

size_t BlockPool::arenaBytesMapped() {
#if defined(ORVEX_PAGE_ARENA)
    if (PageArena::enabled()) return PageArena::instance().mappedBytes();
#endif
    return 0;
}

namespace {

// The shared zeros: read-only anonymous mappings that the system backs with
// its one zero page, so that reading them costs no memory and stays in the
// cache. A larger request maps a larger region; earlier ones stay mapped for
// the views that point into them (a handful at most: each at least doubles).
class SharedZeros {
  public:
    static SharedZeros& instance() {
        static SharedZeros* zeros = new SharedZeros;  // never destroyed: views outlive statics
        return *zeros;
    }

    const float* get(int64_t count) {
        if (count < 0) return nullptr;
        const size_t bytes = std::max<size_t>(size_t(count) * sizeof(float), 1);
        if (bytes > kLargest) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        const int n = count_.load(std::memory_order_relaxed);
        if (n > 0 && regions_[n - 1].bytes >= bytes) return populated(regions_[n - 1], bytes);
        if (n == kRegions) return nullptr;
        size_t size = std::max(kFirst, n > 0 ? 2 * regions_[n - 1].bytes : size_t(0));
        while (size < bytes) size *= 2;
        size = std::min(size, kLargest);
        void* p = map(size);
        if (!p) return nullptr;
        regions_[n] = Region{static_cast<const char*>(p), size, 0};
        count_.store(n + 1, std::memory_order_release);
        return populated(regions_[n], bytes);
    }

    bool contains(const float* p) const {
        const char* c = reinterpret_cast<const char*>(p);
        const int n = count_.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i)
            if (c >= regions_[i].base && c < regions_[i].base + regions_[i].bytes) return true;
        return false;
    }

  private:
    struct Region {
        const char* base;
        size_t bytes;
        size_t populated;  // bytes from base on already mapped to the zero page
    };
    static constexpr int kRegions = 16;
    static constexpr size_t kFirst = size_t(4) << 20;
    static constexpr size_t kLargest = size_t(1) << 30;

    static void* map(size_t bytes) {
#if defined(__linux__)
        void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
#else
        (void)bytes;
        return nullptr;
#endif
    }

    // Maps the zero page under the first `bytes` in one call rather than a
    // fault per page on first reading (where the system offers that).
    static const float* populated(Region& r, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
        if (bytes > r.populated) {
            const size_t page = 4096;
            const size_t to = std::min(r.bytes, (bytes + page - 1) / page * page);
            madvise(const_cast<char*>(r.base) + r.populated, to - r.populated, MADV_POPULATE_READ);
            r.populated = to;
        }
#else
        (void)bytes;
#endif
        return reinterpret_cast<const float*>(r.base);
    }

    std::mutex mutex_;
    Region regions_[kRegions] = {};
    std::atomic<int> count_{0};
};

}  // namespace

const float* sharedZeros(int64_t count) {
    return SharedZeros::instance().get(count);
}

bool isSharedZeros(const float* p) {
    return p && SharedZeros::instance().contains(p);
}

template <typename T>
T* Array2D<T>::newBlock(int64_t w, int64_t h, const std::string& context) {
    return static_cast<T*>(allocateBlock(blockBytes(w, h, sizeof(T), context), true));
}

template <typename T>
T* Array2D<T>::newUninitialisedBlock(int64_t w, int64_t h, const std::string& context) {
    return static_cast<T*>(allocateBlock(blockBytes(w, h, sizeof(T), context), false));
}

template <typename T>
void Array2D<T>::freeBlock(T* block) {
    releaseBlock(block);
}

template <typename T>
Array2D<T>::Array2D(std::unique_ptr<T*[]> bands, int32_t w, int32_t h, int32_t numBands,
                    int32_t rowStep, int32_t mode, int32_t colStep)
    : num_bands(numBands), col_step(colStep), row_step(rowStep <= 0 ? w : rowStep), width(w),
      height(h) {
    if (!bands) return;
    if (mode < 0 || mode > 2) throw Exception("Error 1 in Array2D ctor 1.");
    auto owned = [mode](int32_t b) { return mode == 0 || (mode == 2 && b == 0); };
    try {
        owns = std::make_unique<int32_t[]>(size_t(numBands > 0 ? numBands : 0));
    } catch (...) {
        // The blocks were handed over: without an array to own them they
        // would be lost.
        for (int32_t b = 0; b < numBands; ++b)
            if (owned(b)) freeBlock(bands[b]);
        throw;
    }
    for (int32_t b = 0; b < numBands; ++b) owns[b] = owned(b) ? 1 : 0;
    band_data = std::move(bands);
}

template <typename T>
Array2D<T>::Array2D(int32_t w, int32_t h, int32_t numBands)
    : num_bands(numBands), col_step(1), row_step(w), width(w), height(h) {
    allocate();
}

template <typename T>
Array2D<T>::Array2D(Array2D& source, int32_t band)
    : num_bands(1), col_step(source.col_step), row_step(source.row_step), width(source.width),
      height(source.height) {
    if (band < 0 || band >= source.num_bands) throw Exception("Error 1 in Array2D ctor 3.");
    ensureTables();
    takeBand(source, band, 0);
}

template <typename T>
Array2D<T>::Array2D(Array2D&& other) noexcept
    : band_data(std::move(other.band_data)), owns(std::move(other.owns)),
      num_bands(other.num_bands), col_step(other.col_step), row_step(other.row_step),
      width(other.width), height(other.height) {}

template <typename T>
Array2D<T>& Array2D<T>::operator=(Array2D&& other) noexcept {
    if (this != &other) {
        releaseStorage();
        band_data = std::move(other.band_data);
        owns = std::move(other.owns);
        num_bands = other.num_bands;
        col_step = other.col_step;
        row_step = other.row_step;
        width = other.width;
        height = other.height;
    }
    return *this;
}

template <typename T>
Array2D<T>::~Array2D() {
    releaseStorage();
}

template <typename T>
void Array2D<T>::releaseStorage() {
    if (!band_data || !owns) return;
    for (int32_t b = 0; b < num_bands; ++b) {
        if (owns[b] == 1) freeBlock(band_data[b]);
        band_data[b] = nullptr;
        owns[b] = 0;
    }
}

template <typename T>
void Array2D<T>::ensureTables() {
    size_t n = size_t(num_bands > 0 ? num_bands : 0);
    if (!band_data) band_data = std::make_unique<T*[]>(n);  // value-initialised: all null
    if (!owns) owns = std::make_unique<int32_t[]>(n);       // all 0
}

template <typename T>
void Array2D<T>::allocateBands(bool zeroed, const std::string& context) {
    if (band_data) return;
    col_step = 1;
    ensureTables();
    for (int32_t b = 0; b < num_bands; ++b) {
        if (size_t(b) < zeroViews_.size() && zeroViews_[size_t(b)] && viewSharedZeros(b)) continue;
        band_data[b] = zeroed ? newBlock(width, height, context)
                              : newUninitialisedBlock(width, height, context);
        owns[b] = 1;
    }
}

template <typename T>
bool Array2D<T>::viewSharedZeros(int32_t b) {
    if constexpr (std::is_same_v<T, float>) {
        const int64_t span = int64_t(std::max(height, 0)) * std::max(row_step, width);
        if (const float* zeros = sharedZeros(span)) {
            band_data[b] = const_cast<float*>(zeros);  // read only, never written
            owns[b] = 0;
            return true;
        }
    }
    (void)b;
    return false;
}

template <typename T>
void Array2D<T>::setZeroView(int32_t b) {
    if (b < 0 || b >= num_bands) return;
    if (zeroViews_.size() < size_t(num_bands)) zeroViews_.resize(size_t(num_bands), 0);
    zeroViews_[size_t(b)] = 1;
}

template <typename T>
void Array2D<T>::allocate(const std::string& context) {
    allocateBands(true, context);
}

template <typename T>
void Array2D<T>::allocateUninitialised(const std::string& context) {
    allocateBands(false, context);
}

template <typename T>
void Array2D<T>::set_band(Array2D& a, int32_t b) {
    if (a.num_bands != 1 || b < 0 || b >= num_bands || a.height != height || a.width != width ||
        a.row_step != row_step || a.col_step != col_step)
        throw Exception("Error 1 in Array2D<T>::set_band().");
    ensureTables();
    // Callers empty the slot first; an owned block still there would leak.
    if (owns[b] == 1) freeBlock(band_data[b]);
    takeBand(a, 0, b);
}

template <typename T>
void Array2D<T>::takeBand(Array2D& from, int32_t band, int32_t slot) {
    band_data[slot] = from.band(band);
    owns[slot] = from.ownsBand(band) ? 1 : 0;
    if (from.band_data) from.band_data[band] = nullptr;
    if (from.owns) from.owns[band] = 0;
}

template <typename T>
void Array2D<T>::copyRows(const T* src, int32_t srcColStep, int32_t srcRowStep, T* dst,
                          int32_t dstColStep, int32_t dstRowStep, int32_t width, int32_t height) {
    for (int32_t j = 0; j < height; ++j) {
        const T* s = src + ptrdiff_t(j) * srcRowStep;
        T* o = dst + ptrdiff_t(j) * dstRowStep;
        if (srcColStep == 1 && dstColStep == 1) {
            std::memcpy(o, s, size_t(width) * sizeof(T));
        } else {
            for (int32_t i = 0; i < width; ++i)
                o[ptrdiff_t(i) * dstColStep] = s[ptrdiff_t(i) * srcColStep];
        }
    }
}

template <typename T>
void Array2D<T>::insert(Array2D& d, int32_t x, int32_t y) {
    if (!band_data) return;
    if (int64_t(width) + x > d.width || int64_t(height) + y > d.height)
        throw Exception("Error 1 in Array2D::insert().");
    if (num_bands != d.num_bands) throw Exception("Error 2 in Array2D::insert().");
    for (int32_t b = 0; b < num_bands; ++b)
        if (band_data[b] && !d.band(b)) throw NullPointerException();
    for (int32_t b = 0; b < num_bands; ++b) {
        const T* src = band_data[b];
        if (!src) continue;
        T* dst = d.band_data[b] + ptrdiff_t(x) * d.col_step + ptrdiff_t(y) * d.row_step;
        copyRows(src, col_step, row_step, dst, d.col_step, d.row_step, width, height);
    }
    releaseStorage();
}

// ---- BSQIterator ----

template <typename T>
Array2D<T>::BSQIterator::BSQIterator(const Array2D& a)
    : table_(a.band_data.get()), bands_(a.num_bands), width_(a.width), height_(a.height),
      colStep_(a.col_step), rowStep_(a.row_step) {
    startBand();
}

template <typename T>
void Array2D<T>::BSQIterator::startBand() {
    // Bands without storage and empty arrays have nothing to visit.
    while (table_ && band_ < bands_ && width_ > 0 && startRow_ < height_) {
        if (table_[band_]) {
            row_ = startRow_;
            column_ = startColumn_;
            current_ = table_[band_] + ptrdiff_t(row_) * rowStep_ + ptrdiff_t(column_) * colStep_;
            return;
        }
        ++band_;
    }
    current_ = nullptr;
}

template <typename T>
typename Array2D<T>::BSQIterator& Array2D<T>::BSQIterator::operator++() {
    if (!current_) return *this;
    moved_ = true;
    current_ += colStep_;
    if (++column_ < width_) return *this;
    column_ = 0;
    if (++row_ < height_) {
        current_ = table_[band_] + ptrdiff_t(row_) * rowStep_;
        return *this;
    }
    ++band_;
    startBand();
    return *this;
}

template <typename T>
typename Array2D<T>::BSQIterator& Array2D<T>::BSQIterator::operator+=(int64_t n) {
    if (moved_ || n < 0 || (current_ && current_ != table_[0]))
        throw Exception("Error 1 in Array2D::BSQIterator.operator+=");
    if (width_ <= 0 || !current_) return *this;
    moved_ = true;
    int64_t r = n / width_;
    startRow_ = r > height_ ? height_ : int32_t(r);
    startColumn_ = int32_t(n % width_);
    band_ = 0;
    startBand();
    return *this;
}

// ---- BIPIterator ----

template <typename T>
Array2D<T>::BIPIterator::BIPIterator(const Array2D& a)
    : table_(a.band_data.get()), bands_(a.num_bands), width_(a.width), height_(a.height),
      colStep_(a.col_step), rowStep_(a.row_step) {
    if (!table_ || bands_ <= 0 || width_ <= 0 || height_ <= 0) return;
    for (int32_t b = 0; b < bands_; ++b)
        if (!table_[b]) return;  // a missing band: nothing can be visited pixel by pixel
    cursors_.assign(table_, table_ + bands_);
    current_ = cursors_[0];
}

template <typename T>
typename Array2D<T>::BIPIterator& Array2D<T>::BIPIterator::operator++() {
    if (!current_) return *this;
    cursors_[band_] += colStep_;
    if (++band_ < bands_) {
        current_ = cursors_[band_];
        return *this;
    }
    band_ = 0;
    if (++column_ < width_) {
        current_ = cursors_[0];
        return *this;
    }
    column_ = 0;
    if (++row_ < height_) {
        for (int32_t b = 0; b < bands_; ++b) cursors_[b] = table_[b] + ptrdiff_t(row_) * rowStep_;
        current_ = cursors_[0];
    } else {
        current_ = nullptr;
    }
    return *this;
}

template class Array2D<float>;
template class Array2D<int32_t>;

}  // namespace Vantor
