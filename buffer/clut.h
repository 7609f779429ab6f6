// Colour lookup table of an indexed image, with a nearest-entry search.
#pragma once

#include <cstdint>
#include <memory>

#include "buffer/image_buffer_info.h"

namespace Vantor {

class Clut;

// Finds the entry of a table nearest to a pixel.
class ClutLookUp {
public:
    virtual ~ClutLookUp();
    // Index of the entry nearest to the pixel's samples (bands 0, 1, ... read in
    // order, as the table's sample type), or -1.
    virtual int32_t nearestEntry(const void* samples) const = 0;
    virtual std::unique_ptr<ClutLookUp> clone(const Clut& owner) const = 0;
};

// Smallest squared distance in double precision; ties go to the lower index.
template <typename T>
class DefaultClutLookUp : public ClutLookUp {
public:
    explicit DefaultClutLookUp(const Clut& owner) : owner_(&owner) {}
    int32_t nearestEntry(const void* samples) const override;
    std::unique_ptr<ClutLookUp> clone(const Clut& owner) const override {
        return std::make_unique<DefaultClutLookUp<T>>(owner);
    }

private:
    const Clut* owner_;
};

class Clut {
public:
    // Empty: no entries and no entry array.
    Clut();
    // A table of `entries` entries of `bands` samples in `colorSpace`, of the given
    // sample type (Uint8, Uint16 or Float32; any other raises "Illegal sample type"),
    // copied from `data` or zeroed when it is null.
    Clut(int32_t colorSpace, int32_t bands, int32_t entries, int32_t sampleType,
         const void* data = nullptr);
    Clut(const Clut& other);
    Clut& operator=(const Clut& other);
    virtual ~Clut();

    const ImageBufferInfo& info() const { return info_; }
    int32_t numEntries() const { return numEntries_; }
    bool hasEntries() const { return entries_ != nullptr; }
    const uint8_t* entries() const { return entries_.get(); }
    // First sample of entry `index` (0 <= index < numEntries()).
    uint8_t* entryAddress(int32_t index);
    const uint8_t* entryAddress(int32_t index) const;
    // Bytes of one entry.
    size_t entryBytes() const;
    int32_t nearestEntry(const void* samples) const;

private:
    ImageBufferInfo info_;
    std::unique_ptr<ClutLookUp> lookUp_;
    int32_t numEntries_ = 0;
    std::unique_ptr<uint8_t[]> entries_;
};

}  // namespace Vantor
