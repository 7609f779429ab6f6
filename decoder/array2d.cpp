// Sample arrays: construction, band moves, insertion and the two iterators.
#include "decoder/array2d.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"

namespace Vantor {

namespace {

// Sample blocks are allocated and freed for every strip, every level and every
// code block of a decode, mostly in a few recurring sizes. Freed large blocks
// are kept per thread and handed out again, so a decode does not return
// memory to the system and fault it back in strip after strip. Each block
// carries its size in a header in front of the samples.
constexpr size_t kHeader = 32;  // keeps the samples 16-byte aligned
constexpr size_t kCachedMinimum = size_t(64) << 10;
constexpr size_t kCachedBlocks = 24;
constexpr size_t kCachedBytes = size_t(32) << 20;

struct BlockCache {
    struct Entry {
        char* base;
        size_t bytes;
    };
    std::vector<Entry> entries;
    size_t total = 0;

    ~BlockCache() {
        for (const Entry& e : entries) std::free(e.base);
    }

    // A kept block of at least `bytes` and at most twice that, or null.
    char* take(size_t bytes) {
        size_t best = entries.size();
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].bytes >= bytes && entries[i].bytes / 2 <= bytes &&
                (best == entries.size() || entries[i].bytes < entries[best].bytes))
                best = i;
        if (best == entries.size()) return nullptr;
        char* base = entries[best].base;
        total -= entries[best].bytes;
        entries[best] = entries.back();
        entries.pop_back();
        return base;
    }

    // Keeps the block when there is room; otherwise frees it (or the oldest).
    void give(char* base, size_t bytes) {
        if (bytes < kCachedMinimum || bytes > kCachedBytes) {
            std::free(base);
            return;
        }
        while (!entries.empty() && (entries.size() >= kCachedBlocks || total + bytes > kCachedBytes)) {
            std::free(entries.front().base);
            total -= entries.front().bytes;
            entries.erase(entries.begin());
        }
        entries.push_back({base, bytes});
        total += bytes;
    }
};

BlockCache& blockCache() {
    thread_local BlockCache cache;
    return cache;
}

size_t& blockSize(char* base) { return *reinterpret_cast<size_t*>(base); }

void* allocateBlock(size_t bytes, bool zeroed) {
    if (bytes == 0) bytes = 1;  // an allocated band is never mistaken for a missing one
    if (bytes > std::numeric_limits<size_t>::max() - kHeader) throw OutOfMemoryException();
    char* base = bytes >= kCachedMinimum ? blockCache().take(bytes) : nullptr;
    if (base) {
        if (zeroed) std::memset(base + kHeader, 0, bytes);
    } else {
        // calloc gives zeroed pages cheaply.
        base = static_cast<char*>(zeroed ? std::calloc(kHeader + bytes, 1)
                                         : std::malloc(kHeader + bytes));
        if (!base) throw OutOfMemoryException();
        blockSize(base) = bytes;
    }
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
    blockCache().give(base, blockSize(base));
}

}  // namespace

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
void Array2D<T>::allocate(const std::string& context) {
    if (band_data) return;
    col_step = 1;
    ensureTables();
    for (int32_t b = 0; b < num_bands; ++b) {
        band_data[b] = newBlock(width, height, context);
        owns[b] = 1;
    }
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
