// Colour lookup tables and their default nearest-entry search.
#include "buffer/clut.h"

#include <cstring>

#include "buffer/exception.h"
#include "buffer/limits.h"

namespace Vantor {

// Stores a table of colour entries as raw bytes described by an ImageBufferInfo, and finds the
// entry closest to a pixel. The search is a separate object, chosen by sample type, that keeps a
// plain pointer back to the table it serves. Each table therefore owns its own search object, and
// copying a table clones that object for the new owner instead of sharing it. The layout must be
// set before the entries are sized or addressed, since both depend on it.
ClutLookUp::~ClutLookUp() = default;

// Linear scan over all entries, comparing squared distances. For the pixel (10, 10, 10), the entry
// (12, 10, 10) scores 4 and (10, 11, 10) scores 1, so the second wins. Without entries or a pixel
// the result is -1.
template <typename T>
int32_t DefaultClutLookUp<T>::nearestEntry(const void* samples) const {
    if (!owner_->hasEntries() || !samples) return -1;
    const int32_t bands = owner_->info().numBands();
    const int32_t stride = owner_->info().samplesPerPixel();
    const T* pixel = static_cast<const T*>(samples);
    const T* entry = reinterpret_cast<const T*>(owner_->entries());
    double best = 2147483647.0;
    int32_t found = -1;
    // The step is samplesPerPixel, not the band count, so samples beyond the compared bands are
    // stepped over.
    for (int32_t i = 0; i < owner_->numEntries(); ++i, entry += stride) {
        double d = 0.0;
        for (int32_t b = 0; b < bands; ++b) {
            double diff = double(pixel[b]) - double(entry[b]);
            d += diff * diff;
        }
        if (d < best) {
            best = d;
            found = i;
        }
    }
    return found;
}

// The search body is defined only in this source file, so each sample type that lookUpFor can pick
// is instantiated here.
template class DefaultClutLookUp<uint8_t>;
template class DefaultClutLookUp<uint16_t>;
template class DefaultClutLookUp<float>;

namespace {
// May be called while the owner is still under construction, because the search object only stores
// its address.
std::unique_ptr<ClutLookUp> lookUpFor(int32_t sampleType, const Clut& owner) {
    switch (sampleType) {
        case SampleType::Uint8: return std::make_unique<DefaultClutLookUp<uint8_t>>(owner);
        case SampleType::Uint16: return std::make_unique<DefaultClutLookUp<uint16_t>>(owner);
        case SampleType::Float32: return std::make_unique<DefaultClutLookUp<float>>(owner);
        default: throw Exception("Illegal sample type");
    }
}

// A copy of the table's entries (null for a table without them).
std::unique_ptr<uint8_t[]> copyOfEntries(const Clut& table) {
    // Null is kept apart from a table of zero entries, which still gets a one-byte array, so
    // hasEntries() gives the same answer for the copy.
    if (!table.hasEntries()) return nullptr;
    const size_t bytes = size_t(table.numEntries()) * table.entryBytes();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes ? bytes : 1]());
    std::memcpy(copy.get(), table.entries(), bytes);
    return copy;
}
}  // namespace

Clut::Clut() : lookUp_(std::make_unique<DefaultClutLookUp<uint8_t>>(*this)) {
    info_.setSamplesPerPixel(info_.numBands());
}

Clut::Clut(int32_t colorSpace, int32_t bands, int32_t entries, int32_t sampleType,
           const void* data) {
    info_.setColorSpace(colorSpace, bands);
    info_.setSamplesPerPixel(bands);
    info_.setSampleType(sampleType);
    info_.setBitsPerSample(8 * info_.bytesPerSample());
    // An unsupported sample type throws here, before any entries are allocated.
    lookUp_ = lookUpFor(sampleType, *this);
    // The entry count comes from file metadata: size it through the checked helper.
    size_t bytes = checkedSize({entries, bands}, size_t(info_.bytesPerSample()),
                               "entry table", "colour lookup table");
    numEntries_ = entries;
    entries_.reset(new uint8_t[bytes ? bytes : 1]());
    // The caller's data must hold the full size: 256 entries of three Uint16 samples are 1536
    // bytes.
    if (data && bytes) std::memcpy(entries_.get(), data, bytes);
}

// The clone is bound to this table; a search taken over as it stands would go on reading the other
// table's entries, even after its destruction.
Clut::Clut(const Clut& other)
    : info_(other.info_),
      lookUp_(other.lookUp_->clone(*this)),
      numEntries_(other.numEntries_),
      entries_(copyOfEntries(other)) {}

Clut& Clut::operator=(const Clut& other) {
    if (this == &other) return *this;
    // The entries are copied and the search cloned before anything is replaced, so a failed
    // allocation leaves this table unchanged.
    std::unique_ptr<uint8_t[]> copy = copyOfEntries(other);
    lookUp_ = other.lookUp_->clone(*this);
    info_ = other.info_;
    numEntries_ = other.numEntries_;
    entries_ = std::move(copy);
    return *this;
}

Clut::~Clut() = default;

size_t Clut::entryBytes() const {
    return size_t(info_.samplesPerPixel()) * size_t(info_.bytesPerSample());
}

// The index is not checked. With three Uint16 samples, entry 5 starts at byte 30. The pointer is
// valid until the table is assigned to or destroyed.
uint8_t* Clut::entryAddress(int32_t index) {
    return entries_.get() + size_t(index) * entryBytes();
}

const uint8_t* Clut::entryAddress(int32_t index) const {
    return entries_.get() + size_t(index) * entryBytes();
}

int32_t Clut::nearestEntry(const void* samples) const { return lookUp_->nearestEntry(samples); }

}  // namespace Vantor
