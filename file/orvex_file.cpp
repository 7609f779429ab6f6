// Opening an Orvex file and deriving its image description.
#include "file/orvex_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "buffer/exception.h"
#include "buffer/image_buffer_info.h"
#include "buffer/limits.h"
#include "decoder/block_database.h"
#include "file/header_reader.h"
#include "file/metadata_value.h"

namespace Vantor {

namespace {

constexpr const char* kXYOrigin = "IMAGE::XY_ORIGIN";
constexpr const char* kXResolution = "IMAGE::X_RESOLUTION";
constexpr const char* kYResolution = "IMAGE::Y_RESOLUTION";
constexpr const char* kXRotation = "IMAGE::X_ROTATION";
constexpr const char* kYRotation = "IMAGE::Y_ROTATION";
constexpr const char* kNoDither = "IMAGE::NO_DITHER";
constexpr const char* kNoDataValue = "IMAGE::NO_DATA_VALUE";
constexpr const char* kInputLut = "IMAGE::INPUT_LUT";
constexpr const char* kDataType = "IMAGE::DATA_TYPE";
constexpr const char* kColorSchemeKey = "IMAGE::COLOR_SCHEME";
constexpr const char* kBitsPerSample = "IMAGE::BITS_PER_SAMPLE";

constexpr uint32_t kSchemeUndetermined = 0xFFFFFFFFu;
// A world file line is read into room for this many characters.
constexpr size_t kWorldFileLineLength = 79;
constexpr int kWorldFileLines = 6;

// A code stored in a cell of any unsigned integer type; other cells are a bad cast.
uint32_t unsignedCode(const MetadataValue& v) {
    switch (v.type()) {
        case TYPE_LONG:
            return v.uint32Value();
        case TYPE_SHORT:
            return v.uint16Value();
        case TYPE_BYTE:
            return v.uint8Value();
        default: throw Exception(kBadCastMessage);
    }
}

// Sample type named by "IMAGE::DATA_TYPE": 1 float, 2 16-bit, anything else 8-bit.
int32_t sampleTypeOf(const MetadataReader& metadata) {
    if (!metadata.contains(kDataType)) return SampleType::Uint8;
    const uint32_t code = unsignedCode(metadata.get(kDataType).value(0, 0));
    return code == 1 ? SampleType::Float32 : code == 2 ? SampleType::Uint16 : SampleType::Uint8;
}

// Refuses header numbers no image can have, before anything is sized by them.
void checkImageFacts(const OrvexFileValue& v) {
    const std::string& path = v.fileSpec.pathString();
    const DecodeLimits& limits = decodeLimits();
    const std::string size = std::to_string(v.width) + " x " + std::to_string(v.height);
    if (v.width < 1 || v.height < 1)
        throw Exception("Error: " + path + " declares an invalid image size of " + size + " pixels.");
    if (v.width > limits.maxWidth || v.height > limits.maxHeight)
        throw Exception("Error: " + path + " declares an image of " + size +
                        " pixels, beyond the decode limits.");
    if (v.numBands < 1 || v.numBands > limits.maxBands)
        throw Exception("Error: " + path + " declares " + std::to_string(v.numBands) +
                        " bands; between 1 and " + std::to_string(limits.maxBands) +
                        " are supported.");
    // Each level halves the image; a level below a 1 x 1 image has nothing to split.
    int64_t longer = std::max(v.width, v.height);
    int32_t allowed = 0;
    while (longer > 1) {
        longer = (longer + 1) / 2;
        ++allowed;
    }
    allowed = std::min(allowed, limits.maxLevels);
    if (v.numLevels < 0 || v.numLevels > allowed)
        throw Exception("Error: " + path + " declares " + std::to_string(v.numLevels) +
                        " resolution levels; an image of " + size + " pixels allows 0 to " +
                        std::to_string(allowed) + ".");
}

// Reads the six lines of the world file beside the image; leaves the
// description unchanged when the file is missing or shorter.
void readWorldFile(OrvexFileValue& v) {
    FileSpecification world = v.fileSpec;
    world.setExtension("OXW");
    std::unique_ptr<std::istream> in = world.source()->open(world.pathString(), std::ios::in);
    if (!in || !in->good()) return;
    double values[kWorldFileLines] = {};
    for (double& value : values) {
        std::string line;
        if (!std::getline(*in, line)) return;
        // Whole lines are consumed so that a long line cannot shift the ones
        // after it; the number is taken from its first 79 characters.
        if (line.size() > kWorldFileLineLength) line.resize(kWorldFileLineLength);
        value = std::strtod(line.c_str(), nullptr);
    }
    v.georeferenced = true;
    v.resX = values[0];
    v.xRotation = values[1];
    v.yRotation = values[2];
    v.resY = values[3] < 0 ? -values[3] : values[3];
    v.ulX = values[4];
    v.ulY = values[5];
}

void readDescriptionMetadata(OrvexFileValue& v) {
    const OrvexMetadata& m = *v.metadata;
    if (m.isEmpty()) return;
    if (m.contains(kXYOrigin) && m.contains(kXResolution) && m.contains(kYResolution)) {
        v.georeferenced = true;
        v.ulX = m.get(kXYOrigin).value(0, 0).asDouble();
        v.ulY = m.get(kXYOrigin).value(0, 1).asDouble();
        v.resX = m.get(kXResolution).value(0, 0).asDouble();
        v.resY = m.get(kYResolution).value(0, 0).asDouble();
    }
    if (m.contains(kXRotation) && m.contains(kYRotation)) {
        v.xRotation = m.get(kXRotation).value(0, 0).asDouble();
        v.yRotation = m.get(kYRotation).value(0, 0).asDouble();
    }
    if (m.contains(kNoDither)) v.dither = false;
    if (m.contains(kNoDataValue)) {
        const MetadataElement& e = m.get(kNoDataValue);
        std::vector<uint8_t> bytes(size_t(e.width()));
        for (int32_t i = 0; i < e.width(); ++i) bytes[size_t(i)] = e.value(0, i).asUInt8();
        v.noData = std::move(bytes);
    }
}

// The lookup table from "IMAGE::INPUT_LUT": one entry per row, one sample per
// column. Columns beyond the entry's samples are not stored.
Clut buildClut(const MetadataReader& m, const ColorScheme& scheme) {
    const MetadataElement& lut = m.get(kInputLut);
    const int32_t sampleType = sampleTypeOf(m);
    Clut clut(scheme.colorSpace, scheme.numBands, lut.height(), sampleType);
    const int32_t samples = std::min(lut.width(), clut.info().samplesPerPixel());
    for (int32_t r = 0; r < lut.height(); ++r) {
        uint8_t* entry = clut.entryAddress(r);
        for (int32_t c = 0; c < samples; ++c) {
            const MetadataValue& cell = lut.value(r, c);
            if (sampleType == SampleType::Uint8) {
                entry[c] = cell.asUInt8();
            } else if (sampleType == SampleType::Uint16) {
                uint16_t s = cell.type() == TYPE_SHORT ? cell.uint16Value()
                             : cell.type() == TYPE_BYTE ? uint16_t(cell.uint8Value())
                                                        : throw Exception(kBadCastMessage);
                std::memcpy(entry + size_t(c) * sizeof s, &s, sizeof s);
            } else {
                float s = cell.asFloat();
                std::memcpy(entry + size_t(c) * sizeof s, &s, sizeof s);
            }
        }
    }
    return clut;
}

}  // namespace

OrvexFileValue::OrvexFileValue(const FileSpecification& file) : fileSpec(file) {}

OrvexFileValue::~OrvexFileValue() = default;

ColorScheme colorSchemeOf(const MetadataReader& metadata, int32_t numBands) {
    if (metadata.contains(kColorSchemeKey)) {
        const uint32_t code = unsignedCode(metadata.get(kColorSchemeKey).value(0, 0));
        if (code != kSchemeUndetermined) return {int32_t(code), numBands};
        if (numBands == 1) return {ColorSpace::Grayscale, 1};
        if (numBands == 3) return {ColorSpace::RGB, 3};
        throw Exception(
            "The Color Scheme is Unknown, and not enough information is available to continue "
            "with this image");
    }
    const int32_t space = numBands == 1   ? ColorSpace::Grayscale
                          : numBands == 3 ? ColorSpace::RGB
                          : numBands == 4 ? ColorSpace::CMYK
                                          : -1;
    return {space, space == -1 ? 0 : bandCountOf(space)};
}

// Exhausted memory anywhere in the opening surfaces as OutOfMemoryException,
// so that every failure of an open is a Vantor::Exception.
OrvexFile::OrvexFile(const FileSpecification& file, int memoryModel) try
    : value_(std::make_shared<OrvexFileValue>(file)) {
    OrvexFileValue& v = *value_;
    // Held for the whole opening so that a file that cannot be read fails
    // first with the opening message; closed on every path by its owner.
    std::unique_ptr<std::istream> held = v.fileSpec.openForRead(std::ios::binary);

    const HeaderFacts facts = readHeader(v.fileSpec);
    v.width = facts.width;
    v.height = facts.height;
    v.numBands = facts.bands;
    v.numLevels = facts.levels;
    v.version = facts.version;
    v.ulY = double(v.height) - 1.0;
    if (!acceptsVersion(v.version)) throw Exception(versionRefusalMessage(v.fileSpec.pathString()));
    checkImageFacts(v);

    v.metadata = std::make_unique<OrvexMetadata>(v.fileSpec, v.numLevels);
    readDescriptionMetadata(v);
    if (!v.georeferenced) readWorldFile(v);

    const ColorScheme scheme = colorSchemeOf(*v.metadata, v.numBands);
    if (v.metadata->contains(kInputLut)) v.clut = buildClut(*v.metadata, scheme);
    if (scheme.colorSpace == -1) throw Exception(kStatusUnknownColorspace);

    v.database = make_block_database(v.fileSpec, memoryModel);
} catch (const std::bad_alloc&) {
    throw OutOfMemoryException();
}

ColorScheme OrvexFile::colorScheme() const { return colorSchemeOf(metadata(), numBands()); }

Pixel OrvexFile::noDataPixel() const {
    if (value_->noData.empty()) return Pixel();
    const ColorScheme scheme = colorScheme();
    ImageBufferInfo info(Layout::BIP, scheme.colorSpace, scheme.numBands, sampleTypeOf(metadata()));
    info.setSamplesPerPixel(numBands());
    if (metadata().contains(kBitsPerSample)) {
        const MetadataValue& b = metadata().get(kBitsPerSample).value(0, 0);
        info.setBitsPerSample(b.type() == TYPE_SHORT ? int32_t(b.uint16Value())
                                                     : int32_t(b.asUInt8()));
    }
    // Bands the file gave no byte for read as 0 rather than past the array.
    std::vector<uint8_t> bytes = value_->noData;
    bytes.resize(std::max<size_t>(bytes.size(), size_t(std::max(info.samplesSpanned(), 1))), 0);
    return Pixel(bytes.data(), info);
}

void OrvexFile::describe(std::ostream& out) const {
    const OrvexFileValue& v = *value_;
    out << "Filename: " << v.fileSpec.path() << "\n\n";
    out << "  Image width: " << v.width << "\n";
    out << "  Image height: " << v.height << "\n";
    out << "  Samples-per-pixel: " << v.numBands << "\n";
    out << "  Number of levels: " << v.numLevels << "\n";
    out << "  X UL: " << v.ulX << "\n";
    out << "  Y UL: " << v.ulY << "\n";
    out << "  X res: " << v.resX << "\n";
    out << "  Y res: " << v.resY << "\n";
    out << "  File version: " << unsigned(v.version[0]) << "." << unsigned(v.version[1]) << "."
        << unsigned(v.version[2]) << "\n";
    out << "Metadata Keys:\n";
    v.metadata->listElements(out);
}

}  // namespace Vantor
