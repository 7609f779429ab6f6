// Locating and reading the metadata block of a file, and turning its records
// into elements.
#include "file/orvex_metadata.h"

#include <new>

#include "buffer/exception.h"
#include "decoder/format_constants.h"
#include "file/header_reader.h"
#include "file/tag_set.h"

namespace Vantor {

OrvexMetadataImp::OrvexMetadataImp(const FileSpecification& file, int32_t nlev)
    : file_(file), nlev_(nlev) {
    std::unique_ptr<std::istream> in = file_.openForRead(std::ios::binary);
    // Whatever goes wrong inside the block ends the read quietly, except
    // exhausted memory: a file must not open as if it had less metadata than
    // it has. The stream is closed by its owner on every path.
    try {
        readBlock(*in);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryException();
    } catch (const OutOfMemoryException&) {
        throw;
    } catch (...) {
    }
}

void OrvexMetadataImp::readBlock(std::istream& in) {
    const std::string& path = file_.pathString();
    in.seekg(std::streamoff(metadataPointerOffset(nlev_)), std::ios::beg);
    unsigned char marker[2] = {};
    in.read(reinterpret_cast<char*>(marker), 2);
    if (in.fail() || marker[0] != format::kMarker || marker[1] != format::kMetadataPointerMarker)
        return;  // no metadata
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    if (in.fail()) throw Exception("Error reading metadata offset from " + path + ".");
    const uint32_t offset =
        uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    in.seekg(std::streamoff(offset), std::ios::beg);
    if (in.fail()) throw Exception("Error reading metadata from " + path + ".");

    TagSet tags;
    if (tags.create() == MALL_TAGS_USED) throw OutOfMemoryException();
    const int32_t status = tags.read(in);
    if (status == MALL_TAGS_USED) throw OutOfMemoryException();
    if (status != MSUCCESS) throw Exception("Error reading metadata from " + path + ".");

    // Everything between the leading "IMAGE::SOM" and the trailing "IMAGE::EOM".
    for (int32_t i = 1; i <= tags.count() - 2; ++i) {
        const TagEntry& e = tags.entry(i);
        if (e.isFree()) continue;
        int32_t width = 1, height = 1, kind = MetadataElement::kSingle;
        if (e.numDims == 1) {
            width = e.dims[0];
            kind = width == 1 ? MetadataElement::kSingle : MetadataElement::kArray;
        } else if (e.numDims == 2) {
            width = e.dims[0];
            height = e.dims[1];
            kind = height == 1 ? MetadataElement::kArray : MetadataElement::kTable;
        }
        MetadataElement element(e.keyText(), kind, Dimension(width, height));
        const int32_t size = tagValueSize(e.type);
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c) {
                const int64_t index = int64_t(r) * width + c;
                if (index >= e.count) continue;  // defensive: cells without value stay unknown
                if (size > 0)
                    element.value(r, c) =
                        MetadataValue::fromBytes(e.type, e.values.data() + index * size);
                else if (e.type == TYPE_ASCII)
                    element.value(r, c) = MetadataValue::fromString(e.strings[size_t(index)]);
            }
        insert(element);
    }
    tags.destroy();
}

OrvexMetadata::OrvexMetadata(const FileSpecification& file, int32_t nlev)
    : MetadataReader(std::make_unique<OrvexMetadataImp>(file, nlev)) {}

}  // namespace Vantor
