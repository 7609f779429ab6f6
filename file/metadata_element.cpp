// Shape rules and cell access of metadata elements.
#include "file/metadata_element.h"

#include <utility>

#include "buffer/exception.h"
#include "buffer/limits.h"

namespace Vantor {

// Ties an element's kind to its shape, then gives it a table of cells that keeps this size, as
// both value() overloads check positions against the stored width and height. A shape that does
// not fit its kind throws before any cell is made.
MetadataElement::MetadataElement(const std::string& key, int32_t kind, const Dimension& shape)
    : key_(key), kind_(kind), width_(shape.width()), height_(shape.height()) {
    switch (kind) {
        case kSingle:
            if (width_ != 1 || height_ != 1)
                throw InvalidArgumentException("Single value MetadataElement must have width, height == 1");
            break;
        case kArray:
            if (width_ < 2 || height_ != 1)
                throw InvalidArgumentException("Array MetadataElement must have width > 1, height==1");
            break;
        case kTable:
            if (width_ < 2 || height_ < 2)
                throw InvalidArgumentException("Table MetadataElement must have width > 1, height > 1 ");
            break;
        default: throw InvalidArgumentException("Illegal dimensionality specified for MetadataElement");
    }
    checkedSize({width_, height_}, sizeof(MetadataValue), "metadata element", key);
    values_.assign(size_t(height_), std::vector<MetadataValue>(size_t(width_)));
}

// An element made by the default constructor is 0 by 0, so every position throws, (0, 0) included.
const MetadataValue& MetadataElement::value(int32_t row, int32_t column) const {
    if (row < 0 || row >= height_ || column < 0 || column >= width_)
        throw Exception("Error: metadata element " + (key_.empty() ? std::string("(empty)") : key_) +
                        " has no value at row " + std::to_string(row) + ", column " +
                        std::to_string(column) + ".");
    return values_[size_t(row)][size_t(column)];
}

// Shares the bounds check of the const overload; casting the const away is allowed because this
// element is itself not const.
MetadataValue& MetadataElement::value(int32_t row, int32_t column) {
    return const_cast<MetadataValue&>(std::as_const(*this).value(row, column));
}

}  // namespace Vantor
