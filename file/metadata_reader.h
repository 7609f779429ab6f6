// MetadataReader: the elements of one file's metadata, looked up by key and
// walked in key order.
#pragma once

#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "file/metadata_element.h"

namespace Vantor {

// Ordered multimap from key to element, with the empty element handed out
// for missing keys.
class MetadataReaderImp {
public:
    using Map = std::multimap<std::string, MetadataElement>;

    MetadataReaderImp() = default;
    virtual ~MetadataReaderImp() = default;

    const MetadataElement& get(const std::string& key) const;
    void insert(const MetadataElement& element);
    const Map& elements() const { return elements_; }

private:
    Map elements_;
    MetadataElement empty_;
};

// Walks a reader's elements in key order; dereferences to the element.
class MetadataReaderImp_const_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = MetadataElement;
    using difference_type = std::ptrdiff_t;
    using pointer = const MetadataElement*;
    using reference = const MetadataElement&;

    MetadataReaderImp_const_iterator() = default;
    explicit MetadataReaderImp_const_iterator(MetadataReaderImp::Map::const_iterator it) : it_(it) {}

    reference operator*() const { return it_->second; }
    pointer operator->() const { return &it_->second; }
    const std::string& key() const { return it_->first; }
    MetadataReaderImp_const_iterator& operator++() {
        ++it_;
        return *this;
    }
    MetadataReaderImp_const_iterator operator++(int) {
        auto copy = *this;
        ++it_;
        return copy;
    }
    bool operator==(const MetadataReaderImp_const_iterator& o) const { return it_ == o.it_; }

private:
    MetadataReaderImp::Map::const_iterator it_;
};

class MetadataReader {
public:
    using const_iterator = MetadataReaderImp_const_iterator;

    // A reader without elements.
    MetadataReader() : imp_(std::make_unique<MetadataReaderImp>()) {}
    MetadataReader(const MetadataReader&) = delete;
    MetadataReader& operator=(const MetadataReader&) = delete;
    MetadataReader(MetadataReader&&) noexcept = default;
    MetadataReader& operator=(MetadataReader&&) noexcept = default;
    virtual ~MetadataReader() = default;

    // The element of key (the first in key order when several share it), or
    // the empty element. Callers that keep it copy it.
    const MetadataElement& get(const std::string& key) const { return imp_->get(key); }
    bool contains(const std::string& key) const { return !get(key).isEmpty(); }
    bool isEmpty() const { return imp_->elements().empty(); }
    size_t size() const { return imp_->elements().size(); }

    const_iterator begin() const { return const_iterator(imp_->elements().begin()); }
    const_iterator end() const { return const_iterator(imp_->elements().end()); }

    // One entry per element, in key order: key, width, up to five values of
    // row 0 and the value type. A cell whose type does not fit the first
    // cell's raises "bad cast in metadata" and ends the listing.
    void listElements(std::ostream& out = std::cout) const;

protected:
    explicit MetadataReader(std::unique_ptr<MetadataReaderImp> imp) : imp_(std::move(imp)) {}
    MetadataReaderImp& imp() { return *imp_; }

private:
    std::unique_ptr<MetadataReaderImp> imp_;
};

}  // namespace Vantor
