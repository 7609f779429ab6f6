// OrvexMetadata: reads the metadata block of one Orvex file into elements.
#pragma once

#include <cstdint>

#include "file/file_specification.h"
#include "file/metadata_reader.h"

namespace Vantor {

// Reads the block at construction. Only a file that cannot be opened raises;
// a missing, damaged or refused block leaves the elements read before the
// fault (none for faults inside the block itself).
class OrvexMetadataImp : public MetadataReaderImp {
public:
    OrvexMetadataImp(const FileSpecification& file, int32_t nlev);

    const FileSpecification& fileSpec() const { return file_; }
    int32_t numLevels() const { return nlev_; }

private:
    void readBlock(std::istream& in);

    FileSpecification file_;
    int32_t nlev_;
};

class OrvexMetadata : public MetadataReader {
public:
    OrvexMetadata(const FileSpecification& file, int32_t nlev);
};

}  // namespace Vantor
