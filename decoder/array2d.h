// Multi-band rectangles of samples with per-band storage ownership, and the
// band-sequential and band-interleaved iterators over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace Vantor {

// A rectangle of samples in num_bands bands. Sample (x, y) of band b is at
// band_data[b] + x * col_step + y * row_step. Storage is held per band: when
// owns[b] is 1 this array frees the block band_data[b] points to. Moving a band
// (band-taking constructor, set_band) moves pointer and flag together, so every
// block has exactly one owner.
//
// Blocks handed over with ownership must come from newBlock(), which is what
// every constructor and allocate() use.
template <typename T>
class Array2D {
public:
    Array2D() = default;

    // View constructor: takes over the table of band pointers (or none). A row
    // step <= 0 means width. Ownership mode: 0 = the array owns every band's
    // block, 1 = a pure view, 2 = one block shared by all bands, owned through
    // band 0. Without a table the mode is not looked at.
    Array2D(std::unique_ptr<T*[]> bands, int32_t width, int32_t height, int32_t numBands,
            int32_t rowStep = 0, int32_t mode = 0, int32_t colStep = 1);

    // Owned, zero-filled planes of width x height per band (column step 1,
    // row step = width).
    Array2D(int32_t width, int32_t height, int32_t numBands);

    // Band-taking constructor: a one-band array that takes band `band` of
    // source (pointer and flag); source's entry becomes empty with flag 0.
    Array2D(Array2D& source, int32_t band);

    Array2D(const Array2D&) = delete;
    Array2D& operator=(const Array2D&) = delete;
    Array2D(Array2D&& other) noexcept;
    Array2D& operator=(Array2D&& other) noexcept;
    virtual ~Array2D();

    // Gives every band its own zeroed block of width x height samples when the
    // array has no band table yet; does nothing otherwise. `context` names what
    // the samples belong to (a file path) in the message of a refused size.
    void allocate(const std::string& context = std::string());
    // The same without the zero fill, for callers that write every sample.
    void allocateUninitialised(const std::string& context = std::string());
    // Band b, once allocated, gets no block of its own but a view of the
    // shared zeros (sharedZeros) where there are enough of them: for bands
    // known to hold only zeros, which then cost neither memory nor a fill.
    // Such a band is never written. Float arrays only; ignored otherwise.
    void setZeroView(int32_t b);

    // Moves the band of the one-band array `a` into slot b.
    void set_band(Array2D& a, int32_t b);

    // Copies this array into d at column x, row y, then releases this array's
    // storage.
    void insert(Array2D& d, int32_t x, int32_t y);

    bool hasBandTable() const { return band_data != nullptr; }
    T* band(int32_t b) const { return band_data ? band_data[b] : nullptr; }
    bool ownsBand(int32_t b) const { return owns && owns[b] == 1; }
    T& at(int32_t x, int32_t y, int32_t b = 0) const {
        return band_data[b][ptrdiff_t(x) * col_step + ptrdiff_t(y) * row_step];
    }

    // A zeroed block of width x height samples that an array may own, sized
    // through the checked size helper (`context` names the file in its message).
    static T* newBlock(int64_t width, int64_t height, const std::string& context = std::string());
    // The same without the zeroing, for arrays that are written whole before
    // they are read.
    static T* newUninitialisedBlock(int64_t width, int64_t height,
                                    const std::string& context = std::string());
    static void freeBlock(T* block);

    // Copies width x height samples between two strided rectangles, a row at a
    // time (whole rows at once where both are contiguous).
    static void copyRows(const T* src, int32_t srcColStep, int32_t srcRowStep, T* dst,
                         int32_t dstColStep, int32_t dstRowStep, int32_t width, int32_t height);

    class BSQIterator;
    class BIPIterator;

    std::unique_ptr<T*[]> band_data;
    std::unique_ptr<int32_t[]> owns;
    int32_t num_bands = 0;
    int32_t col_step = 1;
    int32_t row_step = 0;
    int32_t width = 0;
    int32_t height = 0;

    // Frees every owned block and empties the tables' entries.
    void releaseStorage();

protected:
    // Creates both tables with empty entries when they are missing.
    void ensureTables();
    // Points band b at shared zeros enough for this array, not owned; false
    // (band untouched) where there are none. Float arrays only.
    bool viewSharedZeros(int32_t b);

  private:
    // Moves band `band` of `from` (pointer and flag) into slot `slot`, leaving
    // from's entry empty with flag 0. The slot must be free.
    void takeBand(Array2D& from, int32_t band, int32_t slot);
    // allocate() and allocateUninitialised(): zeroed blocks or not.
    void allocateBands(bool zeroed, const std::string& context);

    std::vector<uint8_t> zeroViews_;  // bands marked by setZeroView
};

// Band 0 completely, then band 1, ...; within a band row by row, each row from
// column 0. `+=` n at the start skips the first n samples of every band.
template <typename T>
class Array2D<T>::BSQIterator {
public:
    explicit BSQIterator(const Array2D& array);

    bool atEnd() const { return current_ == nullptr; }
    T& operator*() const { return *current_; }
    T* address() const { return current_; }
    BSQIterator& operator++();
    BSQIterator& operator+=(int64_t n);

private:
    void startBand();

    T* const* table_ = nullptr;
    int32_t bands_ = 0, width_ = 0, height_ = 0, colStep_ = 1, rowStep_ = 0;
    int32_t band_ = 0, row_ = 0, column_ = 0;
    int32_t startRow_ = 0, startColumn_ = 0;
    bool moved_ = false;
    T* current_ = nullptr;
};

// Pixel by pixel in row order, visiting band 0, 1, ... at each pixel.
template <typename T>
class Array2D<T>::BIPIterator {
public:
    explicit BIPIterator(const Array2D& array);

    bool atEnd() const { return current_ == nullptr; }
    T& operator*() const { return *current_; }
    T* address() const { return current_; }
    BIPIterator& operator++();

private:
    T* const* table_ = nullptr;
    std::vector<T*> cursors_;
    int32_t bands_ = 0, width_ = 0, height_ = 0, colStep_ = 1, rowStep_ = 0;
    int32_t band_ = 0, row_ = 0, column_ = 0;
    T* current_ = nullptr;
};

// Keeps freed sample blocks for reuse. A decode frees and allocates the same
// few block sizes strip after strip; handing them out again spares the system
// calls, the page faults of fresh memory and its zero fill. While a Scope is
// alive, the blocks the calling thread allocates come from its pool and the
// blocks it frees go back there; outside every scope the thread's own default
// pool (at most 32 MiB) serves. What a pool keeps and hands out together is
// bounded by a quarter more than the most its blocks have ever been in use
// at once, so recycling adds at most that to the peak memory of a decode (and
// memory it gives up goes back to malloc, which reuses it for the next
// sizes). Blocks carry their size, so any pool may free any block.
// On Linux the memory of these blocks comes from a process-wide arena of
// 2 MiB-aligned mappings marked for transparent huge pages (elsewhere, and
// under the memory checkers, from malloc).
class BlockPool {
public:
    // capBytes 0: bounded by the pool's own high-water mark, as above.
    explicit BlockPool(size_t capBytes = 0);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // Frees kept blocks until at most `bytes` are kept, and forgets the
    // high-water mark (a later request starts from its own). Trimming to 0
    // also unmaps the arena's mappings that no block uses.
    void trim(size_t bytes);
    // Frees every kept block (the high-water mark stays).
    void giveBackKept() noexcept { evictOver(0); }
    size_t keptBytes() const { return kept_; }
    size_t keptBlocks() const { return blocks_; }

    // Blocks from this size on are kept (smaller ones come from malloc's own
    // free lists cheaply).
    static constexpr size_t kMinimumBytes = size_t(4) << 10;

    // Makes `pool` the calling thread's pool until destroyed (scopes nest).
    class Scope {
    public:
        explicit Scope(BlockPool& pool);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        BlockPool* previous_;
    };

    // The calling thread's pool now.
    static BlockPool& current();

    // Whether blocks come from the arena here (not from malloc).
    static bool usesArena();
    // Bytes of the arena in blocks handed out (kept ones included) and
    // mapped in all; both 0 where blocks come from malloc.
    static size_t arenaBytesInUse();
    static size_t arenaBytesMapped();

    // A kept block of exactly `bytes` (a size class), or null.
    char* take(size_t bytes);
    // Notes a fresh block of `bytes` handed out, freeing kept ones over the bound.
    void noteFresh(size_t bytes);
    // Keeps a freed block of `bytes` (or frees it when it is not worth keeping).
    void give(char* base, size_t bytes) noexcept;

private:
    size_t bound() const;
    void evictOver(size_t limit) noexcept;
    void unlink(size_t bucket, char* base) noexcept;

    // Kept blocks per size class (eight per power of two from kMinimumBytes
    // up to 2^47 bytes), each a list in the order they were freed, linked
    // through the blocks' headers.
    static constexpr size_t kBuckets = 36 * 8;
    struct Bucket {
        char* oldest = nullptr;
        char* newest = nullptr;
    };
    Bucket buckets_[kBuckets];
    size_t blocks_ = 0;
    size_t cap_;
    size_t kept_ = 0;
    size_t live_ = 0;  // bytes handed out and not yet given back
    size_t high_ = 0;  // the most live_ has been
    uint64_t clock_ = 0;
};

// `bytes` zeroed bytes from where sample blocks come (the arena, through the
// calling thread's pool), for other memory that a decode uses strip after
// strip, such as a strip of output pixels: fresh memory there is faulted in
// 2 MiB at a time, and freed memory is handed out again. Throws
// OutOfMemoryException; release with releasePooledBytes (null is ignored).
// Without `zeroed` the bytes are left as they are (fresh memory is zero).
void* allocatePooledBytes(size_t bytes, bool zeroed = true);
void releasePooledBytes(void* block) noexcept;

// Deleter of an array in pooled bytes (of a trivially destructible type).
struct PooledBytesDelete {
    void operator()(void* block) const noexcept { releasePooledBytes(block); }
};
template <typename T>
using PooledArray = std::unique_ptr<T[], PooledBytesDelete>;
// `count` elements of T in pooled bytes, zeroed or not.
template <typename T>
PooledArray<T> makePooledArray(size_t count, bool zeroed) {
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_default_constructible_v<T>);
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return PooledArray<T>(static_cast<T*>(allocatePooledBytes(count * sizeof(T), zeroed)));
}

// The float arrays of subbands and synthesis temporaries.
// At least `count` zero samples in memory shared by the whole process and
// mapped read-only, or null where there is no such memory (or not that much).
// Every caller gets the same start, so that bands of zeros read the same few
// cached pages; writing there is a fault.
const float* sharedZeros(int64_t count);
// Whether p points into those shared zeros.
bool isSharedZeros(const float* p);

class Array2DFloat : public Array2D<float> {
public:
    using Array2D<float>::Array2D;
    Array2DFloat() = default;
    Array2DFloat(Array2D<float>&& other) noexcept : Array2D<float>(std::move(other)) {}
    Array2DFloat(Array2DFloat&&) noexcept = default;
    Array2DFloat& operator=(Array2DFloat&&) noexcept = default;
};

extern template class Array2D<float>;
extern template class Array2D<int32_t>;

}  // namespace Vantor
