// MetadataElement: one metadata key with its row-major table of typed values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "buffer/geometry.h"
#include "file/metadata_value.h"

namespace Vantor {

class MetadataElement {
public:
    enum Kind : int32_t { kSingle = 1, kArray = 2, kTable = 3 };

    // The empty element: no key, kind 1, width and height 0, no cells.
    MetadataElement() = default;
    // Checks the shape against the kind (InvalidArgumentException) and makes
    // height rows of width fresh cells.
    MetadataElement(const std::string& key, int32_t kind, const Dimension& shape);
    MetadataElement(const MetadataElement&) = default;
    MetadataElement& operator=(const MetadataElement&) = default;
    MetadataElement(MetadataElement&&) noexcept = default;
    MetadataElement& operator=(MetadataElement&&) noexcept = default;
    virtual ~MetadataElement() = default;

    const std::string& key() const { return key_; }
    int32_t kind() const { return kind_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    bool isEmpty() const { return key_.empty(); }

    // Cell at (row, column); a position outside the table raises an
    // Exception naming the key rather than reading past it.
    const MetadataValue& value(int32_t row, int32_t column) const;
    MetadataValue& value(int32_t row, int32_t column);

private:
    std::vector<std::vector<MetadataValue>> values_;
    std::string key_;
    int32_t kind_ = kSingle;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

}  // namespace Vantor
