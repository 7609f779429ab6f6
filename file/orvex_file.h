// OrvexFile: an opened Orvex file, a cheap handle to its shared, read-only
// image description (size, bands, levels, georeference, dither switch,
// no-data value, lookup table, metadata and block database).
#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <ostream>
#include <vector>

#include "buffer/clut.h"
#include "buffer/pixel.h"
#include "file/file_specification.h"
#include "file/orvex_metadata.h"

namespace Vantor {

class DBInfo;

// Colour space (the ColorSpace numbers; -1 when none follows from the file)
// and band count of an image.
struct ColorScheme {
    int32_t colorSpace = -1;
    int32_t numBands = 0;
    bool operator==(const ColorScheme&) const = default;
};

// The description shared by every handle of one opened file.
class OrvexFileValue {
public:
    explicit OrvexFileValue(const FileSpecification& file);
    OrvexFileValue(const OrvexFileValue&) = delete;
    OrvexFileValue& operator=(const OrvexFileValue&) = delete;
    virtual ~OrvexFileValue();

    FileSpecification fileSpec;
    int32_t width = 0;
    int32_t height = 0;
    int32_t numBands = 0;
    int32_t numLevels = 0;
    std::array<uint8_t, 3> version{};  // major, minor, revision
    bool georeferenced = false;
    double resX = 1.0;
    double resY = 1.0;
    double ulX = 0.0;  // world x of the centre of the upper-left pixel
    double ulY = 0.0;  // world y of that centre; height - 1 without georeference
    double xRotation = 0.0;
    double yRotation = 0.0;
    bool dither = true;
    Clut clut;
    std::unique_ptr<DBInfo> database;
    std::unique_ptr<OrvexMetadata> metadata;
    std::vector<uint8_t> noData;  // one byte per column of "IMAGE::NO_DATA_VALUE"; empty without
};

class OrvexFile {
public:
    // Opens the file: header, version, size checks, metadata, georeference
    // (metadata, else the ".OXW" world file beside it), dither switch,
    // no-data value, lookup table, colour scheme and block database. Every
    // failure raises a Vantor::Exception naming the file; nothing stays open.
    explicit OrvexFile(const FileSpecification& file, int memoryModel = 0);
    OrvexFile(const OrvexFile&) = default;             // shares the description
    OrvexFile& operator=(const OrvexFile&) = default;  // releases the old, shares the new
    virtual ~OrvexFile() = default;

    int32_t width() const { return value_->width; }
    int32_t height() const { return value_->height; }
    int32_t numBands() const { return value_->numBands; }
    int32_t numLevels() const { return value_->numLevels; }
    const std::array<uint8_t, 3>& version() const { return value_->version; }
    bool georeferenced() const { return value_->georeferenced; }
    double resX() const { return value_->resX; }
    double resY() const { return value_->resY; }
    double ulX() const { return value_->ulX; }
    double ulY() const { return value_->ulY; }
    double xRotation() const { return value_->xRotation; }
    double yRotation() const { return value_->yRotation; }
    bool dither() const { return value_->dither; }
    const Clut& clut() const { return value_->clut; }
    const DBInfo& database() const { return *value_->database; }
    const OrvexMetadata& metadata() const { return *value_->metadata; }
    const FileSpecification& fileSpec() const { return value_->fileSpec; }
    // The no-data bytes, or null when the file names none.
    const uint8_t* noData() const {
        return value_->noData.empty() ? nullptr : value_->noData.data();
    }
    int32_t noDataSize() const { return int32_t(value_->noData.size()); }

    // Handles sharing this description.
    long refCount() const { return value_.use_count(); }
    const OrvexFileValue& description() const { return *value_; }

    ColorScheme colorScheme() const;
    // The no-data value as a pixel of the image's description; a pixel
    // without samples when the file names none.
    Pixel noDataPixel() const;

    // Plain-text description: size, levels, georeference, version and the
    // metadata listing.
    void describe(std::ostream& out = std::cout) const;

private:
    std::shared_ptr<OrvexFileValue> value_;
};

// Colour scheme of a file from its metadata and band count.
ColorScheme colorSchemeOf(const MetadataReader& metadata, int32_t numBands);

}  // namespace Vantor
