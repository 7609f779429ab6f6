// Opening Orvex files as GDAL datasets and reading their pixels at any level.
#include "gdal/orvex_dataset.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "buffer/image_buffer_info.h"
#include "buffer/limits.h"
#include "buffer/worker_threads.h"
#include "cpl_string.h"
#include "file/header_reader.h"
#include "file/metadata_element.h"
#include "file/orvex_navigator.h"
#include "gdal/vsi_stream_source.h"


namespace orvex_gdal {

namespace {

using Vantor::ColorSpace::CMYK;
using Vantor::ColorSpace::Grayscale;
using Vantor::ColorSpace::RGB;
using Vantor::ColorSpace::YIQ;
using Vantor::ColorSpace::YIQK;

// Each byte is widened to uint32_t before the shift, because shifting a byte of 0x80 or more left
// by 24 would overflow a signed int. The bytes 00 00 04 00 give 1024; a value of 2^31 or more
// comes out negative, which the range checks in Open turn away.
int32_t be32(const GByte* p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}

// Sizes are halved one level at a time and rounded up, so an odd last column or row keeps a pixel
// and a positive size stays at least 1. A width of 1001 becomes 501, 251 and 126 at levels 1, 2
// and 3; level 0 is the full size.
void levelSize(int width, int height, int level, int& w, int& h) {
    w = width;
    h = height;
    for (int k = 0; k < level; ++k) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
}

// A library message that names the file; messages that do not get the path in front.
std::string fileMessage(const std::string& path, const std::string& message) {
    if (message.find(path) != std::string::npos) return message;
    return path + ": " + (message.empty() ? std::string("unreadable Orvex file") : message);
}

// Runs a library call, turning its exceptions into a CPLError naming the file.
template <typename F>
CPLErr guarded(const std::string& path, F&& f) {
    // std::bad_alloc derives from std::exception, so its handler has to stand before the general
    // one. An exception outside the four listed types passes through to the caller.
    try {
        f();
        return CE_None;
    } catch (const Vantor::Interrupt&) {
        CPLError(CE_Failure, CPLE_UserInterrupt, "%s: reading interrupted.", path.c_str());
    } catch (const Vantor::Exception& e) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s", fileMessage(path, Vantor::messageOf(e)).c_str());
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory while decoding.", path.c_str());
    } catch (const std::exception& e) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s", fileMessage(path, e.what()).c_str());
    }
    return CE_Failure;
}

// Shortest text that reads back as the same number.
template <typename T>
std::string numberText(T value) {
    // std::to_chars writes no terminating zero, so the string is built from the range up to r.ptr.
    // The output does not depend on the locale, which keeps the decimal point a '.', and 64
    // characters hold the shortest form of the integers and floating-point values passed here.
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

// A cell of a type not listed gives empty text, so elementText still writes its separator and
// later cells keep their column.
std::string cellText(const Vantor::MetadataValue& v) {
    switch (v.type()) {
        case Vantor::TYPE_BYTE: return numberText(unsigned(v.uint8Value()));
        case Vantor::TYPE_SHORT: return numberText(unsigned(v.uint16Value()));
        case Vantor::TYPE_LONG: return numberText(v.uint32Value());
        case Vantor::TYPE_ASCII: return v.stringValue();
        case Vantor::TYPE_FLOAT: return numberText(v.floatValue());
        case Vantor::TYPE_DOUBLE: return numberText(v.doubleValue());
        case Vantor::TYPE_SBYTE: return numberText(int(v.int8Value()));
        case Vantor::TYPE_SSHORT: return numberText(int(v.int16Value()));
        case Vantor::TYPE_SLONG: return numberText(v.int32Value());
        default: return std::string();
    }
}

// An integer cell of any integer type, or false.
bool integerCell(const Vantor::MetadataValue& v, int64_t& out) {
    switch (v.type()) {
        case Vantor::TYPE_BYTE: out = v.uint8Value(); return true;
        case Vantor::TYPE_SHORT: out = v.uint16Value(); return true;
        case Vantor::TYPE_LONG: out = v.uint32Value(); return true;
        case Vantor::TYPE_SBYTE: out = v.int8Value(); return true;
        case Vantor::TYPE_SSHORT: out = v.int16Value(); return true;
        case Vantor::TYPE_SLONG: out = v.int32Value(); return true;
        default: return false;
    }
}

// On false, out is left as it was. Open depends on this when it reads the lookup table: a cell
// that is not a number keeps the default already in the array. Integers of up to 32 bits convert
// to double exactly.
bool numberCell(const Vantor::MetadataValue& v, double& out) {
    int64_t i = 0;
    if (integerCell(v, i)) {
        out = double(i);
        return true;
    }
    if (v.type() == Vantor::TYPE_FLOAT) out = v.floatValue();
    else if (v.type() == Vantor::TYPE_DOUBLE) out = v.doubleValue();
    else return false;
    return true;
}

// Metadata keys as GDAL takes them: "IMAGE::XY_ORIGIN" becomes
// "IMAGE_XY_ORIGIN" (GDAL splits "name=value" items at the first ':').
std::string gdalKey(const std::string& key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        // The bound on i + 1 keeps a ':' at the very end from reading past the key; such a single
        // colon becomes '_' in the last branch. Since different characters map to '_', the keys
        // "A::B" and "A:B" both become "A_B", and the one set later replaces the other.
        if (c == ':' && i + 1 < key.size() && key[i + 1] == ':') {
            out += '_';
            ++i;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '.' || c == '-') {
            out += c;
        } else {
            out += '_';
        }
    }
    return out;
}

// Cells of a row joined by ',', rows by ';'. A file may declare millions of
// values for one key, so the text stops after kMetadataTextLimit bytes
// and ends in "..." rather than growing without bound.
constexpr size_t kMetadataTextLimit = 64 * 1024;

// A table of two rows and three columns reads "1,2,3;4,5,6". The length is tested after a whole
// cell has been added, so a number is not cut in the middle and the text may pass the limit by the
// length of its last cell plus the dots.
std::string elementText(const Vantor::MetadataElement& e) {
    std::string text;
    for (int32_t r = 0; r < e.height(); ++r) {
        if (r) text += ';';
        for (int32_t c = 0; c < e.width(); ++c) {
            if (c) text += ',';
            text += cellText(e.value(r, c));
            if (text.size() > kMetadataTextLimit) return text + "...";
        }
    }
    return text;
}

// Worker count for one read: GDAL_NUM_THREADS (a number or ALL_CPUS). When
// unset, all processors for local files and one for remote ones, where
// workers would fetch the same byte ranges side by side.
int threadCount(const std::string& path) {
    const char* value = CPLGetConfigOption("GDAL_NUM_THREADS", nullptr);
    if (!value) value = VSIIsLocal(path.c_str()) ? "ALL_CPUS" : "1";
    // atoi gives 0 for text that is not a number, and the clamp turns that and negative values
    // into one worker. ALL_CPUS is matched without regard to case.
    const int n = EQUAL(value, "ALL_CPUS") ? CPLGetNumCPUs() : atoi(value);
    return std::clamp(n, 1, 128);
}

// An image buffer over caller memory whose rows lie `rowBytes` apart, so that
// a decode can fill a rectangle inside a wider caller buffer.
class StridedImageBuffer final : public Vantor::ImageBuffer {
public:
    StridedImageBuffer(const Vantor::ImageBufferInfo& info, void* memory, size_t rowBytes)
        : ImageBuffer(info, memory), stride_(rowBytes) {}

protected:
    // The base class first works out its own row length, which serves as the minimum; then the
    // caller's stride replaces it. A window of 100 pixels with 3 one-byte bands inside a caller
    // row of 3000 bytes needs 300 bytes and steps by 3000. A stride below the minimum would make
    // rows overwrite each other, and one above the int32_t range could not be passed to
    // setRowBytes.
    void computeRowBytes() override {
        ImageBuffer::computeRowBytes();
        if (size_t(rowBytes()) > stride_ || stride_ > size_t(std::numeric_limits<int32_t>::max()))
            throw Vantor::Exception("decode buffer rows are shorter than the window");
        setRowBytes(int32_t(stride_));
    }

private:
    size_t stride_;
};

}  // namespace

// ---------------------------------------------------------------- dataset --

OrvexDataset::OrvexDataset(std::shared_ptr<OrvexImage> image, int level, OrvexDataset* parent)
    : image_(std::move(image)), level_(level), parent_(parent) {
    const Vantor::OrvexFile& f = image_->file;
    // The raster size must be set before the bands are made below, because the band constructor
    // copies it and derives its block size from it.
    levelSize(f.width(), f.height(), level_, nRasterXSize, nRasterYSize);
    eAccess = GA_ReadOnly;
    // Overviews keep nothing of their own in .aux.xml.
    if (parent_) nPamFlags |= GPF_DISABLED;
    // Keeps x or longitude first whatever axis order the EPSG definition has, so that coordinates
    // from the geotransform and from this spatial reference agree.
    srs_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (f.georeferenced()) {
        // The file holds the centre of the upper-left pixel; GDAL wants its
        // outer corner. Rotation terms follow the world-file order.
        const double scale = double(int64_t(1) << level_);
        // Rows run downwards while y grows upwards, hence the minus sign on resY.
        const double a = f.resX(), e = -f.resY(), b = f.yRotation(), d = f.xRotation();
        transform_[1] = a * scale;
        transform_[2] = b * scale;
        transform_[4] = d * scale;
        transform_[5] = e * scale;
        // The corner is found with the unscaled pixel size, since level 0 is where the centre is
        // defined, so all levels share one origin. With ulX 100, ulY 200 and both resolutions 10,
        // unrotated, the corner is (95, 205); level 2 has pixels of 40 and the same corner.
        transform_[0] = f.ulX() - 0.5 * a - 0.5 * b;
        transform_[3] = f.ulY() - 0.5 * d - 0.5 * e;
        haveTransform_ = true;
    }
    // SetBand hands the band over to the dataset, which deletes it. Band numbers start at 1.
    for (int b = 1; b <= image_->bands; ++b) SetBand(b, new OrvexRasterBand(this, b));
    // Only the top dataset makes overviews. Those it makes get it as their parent and skip this
    // step, so the recursion ends after one round; they share image_, and so the file, with it.
    if (!parent_) {
        for (int k = 1; k <= image_->levels; ++k)
            overviews_.push_back(std::unique_ptr<OrvexDataset>(new OrvexDataset(image_, k, this)));
    }
}

OrvexDataset::~OrvexDataset() {
    // The flush happens here, while the members of this class still exist; in the base class
    // destructor they would already be gone.
    FlushCache(true);
    // Overviews go first: their bands may hold blocks of this dataset's cache.
    overviews_.clear();
}

int OrvexDataset::Identify(GDALOpenInfo* openInfo) {
    // The length is tested first so that memcmp stays inside the bytes GDAL has read. Open relies
    // on the same test before it takes numbers from fixed header offsets.
    return openInfo->nHeaderBytes >= Vantor::kHeaderSize &&
           std::memcmp(openInfo->pabyHeader, Vantor::kOrvexMagic, 4) == 0;
}

GDALDataset* OrvexDataset::Open(GDALOpenInfo* openInfo) {
    // Returning nullptr without raising an error lets GDAL go on and offer the file to other
    // drivers. The failures further down do raise one, as the file has by then been recognised.
    if (!Identify(openInfo)) return nullptr;
    const std::string path = openInfo->pszFilename;
    if (openInfo->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "%s: Orvex files are opened read-only; write a new one with CreateCopy.",
                 path.c_str());
        return nullptr;
    }
    // The header's sizes are checked before the library reads any further.
    const GByte* h = openInfo->pabyHeader;
    // Four big-endian 32-bit numbers follow one another from byte 7 on, the last ending at byte
    // 22.
    const int32_t bands = be32(h + 7), levels = be32(h + 11), width = be32(h + 15),
                  height = be32(h + 19);
    const Vantor::DecodeLimits& limits = Vantor::decodeLimits();
    // The lower bounds also catch declared values of 2^31 and above, which be32 returns as
    // negative numbers. Zero levels is valid and means a file without reduced sizes.
    if (width <= 0 || height <= 0 || width > limits.maxWidth || height > limits.maxHeight ||
        bands <= 0 || bands > limits.maxBands || levels < 0 || levels > limits.maxLevels) {
        CPLError(CE_Failure, CPLE_OpenFailed,
                 "%s: the header declares %d x %d pixels, %d bands and %d levels, which this "
                 "driver refuses.",
                 path.c_str(), width, height, bands, levels);
        return nullptr;
    }
    if (!GDALCheckDatasetDimensions(width, height) || !GDALCheckBandCount(bands, FALSE)) return nullptr;

    std::shared_ptr<OrvexImage> image;
    // Opening the stream and parsing the file can both throw; guarded turns that into a CPLError,
    // and image stays empty. The lambda fills image by reference as its last step, so it is set
    // once everything before it has succeeded.
    const CPLErr err = guarded(path, [&] {
        auto source = std::make_shared<VsiStreamSource>(path, openInfo->GetSiblingFiles());
        Vantor::OrvexFile file(Vantor::FileSpecification(path, source));
        image = std::make_shared<OrvexImage>(file);
    });
    if (err != CE_None) return nullptr;

    OrvexImage& im = *image;
    const Vantor::OrvexFile& f = im.file;
    Vantor::ColorScheme scheme;
    if (guarded(path, [&] { scheme = f.colorScheme(); }) != CE_None) return nullptr;
    const bool colourTable = f.metadata().contains("IMAGE::INPUT_LUT");
    // outputColorSpace is what decodeWith later asks the decoder to deliver, so YIQ files are
    // shown as RGB and YIQK files as CMYK. Schemes outside the three known shapes keep their own
    // colour space and band count, with undefined interpretations.
    if ((scheme.colorSpace == RGB || scheme.colorSpace == YIQ) && scheme.numBands == 3) {
        im.bands = 3;
        im.outputColorSpace = RGB;
        im.interpretations = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
    } else if ((scheme.colorSpace == CMYK || scheme.colorSpace == YIQK) && scheme.numBands == 4) {
        im.bands = 4;
        im.outputColorSpace = CMYK;
        im.interpretations = {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand};
    } else if (scheme.colorSpace == Grayscale && scheme.numBands == 1) {
        im.bands = 1;
        im.outputColorSpace = Grayscale;
        im.interpretations = {colourTable ? GCI_PaletteIndex : GCI_GrayIndex};
    } else {
        im.bands = scheme.numBands;
        im.outputColorSpace = scheme.colorSpace;
        // The maximum with 0 matters because the band count is checked only afterwards: a negative
        // count cast to size_t would ask for an enormous vector.
        im.interpretations.assign(size_t(std::max(scheme.numBands, 0)), GCI_Undefined);
    }
    if (im.bands <= 0 || im.bands > limits.maxBands) {
        CPLError(CE_Failure, CPLE_OpenFailed, "%s: colour space %d with %d bands cannot be shown.",
                 path.c_str(), scheme.colorSpace, scheme.numBands);
        return nullptr;
    }

    if (colourTable && im.bands == 1) {
        // Entries from the table itself: one row per entry, columns red,
        // green, blue (one column: grey), an optional fourth column alpha.
        const Vantor::MetadataElement& lut = f.metadata().get("IMAGE::INPUT_LUT");
        // Pixels are single bytes, so entries past the 256th could not be reached by an index.
        const int32_t entries = std::min(lut.height(), 256);
        for (int32_t r = 0; r < entries; ++r) {
            // The defaults are black and fully opaque; numberCell overwrites them where a cell
            // holds a number. A table with fewer than three columns is grey, and its first column
            // is copied to green and blue.
            double v[4] = {0, 0, 0, 255};
            for (int32_t c = 0; c < std::min(lut.width(), 4); ++c) numberCell(lut.value(r, c), v[c]);
            if (lut.width() < 3) v[1] = v[2] = v[0];
            GDALColorEntry e;
            // Values are clamped before the cast and the cast drops the fraction: 300 becomes 255,
            // -3 becomes 0 and 12.7 becomes 12.
            e.c1 = short(std::clamp(v[0], 0.0, 255.0));
            e.c2 = short(std::clamp(v[1], 0.0, 255.0));
            e.c3 = short(std::clamp(v[2], 0.0, 255.0));
            e.c4 = short(std::clamp(v[3], 0.0, 255.0));
            im.colorTable.push_back(e);
        }
        im.palette = true;
    }
    // Indices cannot be averaged into a coarser image, so a file with a
    // lookup table shows no reduced levels.
    im.levels = colourTable ? 0 : f.numLevels();
    if (f.noData()) {
        // The list is brought to one value per band. A shorter list repeats its last value, so a
        // single 255 serves all three bands of an RGB file; a longer one is cut, and an empty one
        // becomes zeros.
        im.noData.assign(f.noData(), f.noData() + f.noDataSize());
        im.noData.resize(size_t(im.bands), im.noData.empty() ? 0 : im.noData.back());
    }

    // The order of these steps matters. The description must be set before TryLoadXML, which
    // derives the name of the .aux.xml file from it, and the overview manager needs a dataset that
    // is otherwise complete. release() passes ownership to the caller, as GDAL expects from Open.
    auto dataset = std::unique_ptr<OrvexDataset>(new OrvexDataset(image, 0, nullptr));
    dataset->describeFormat();
    dataset->SetDescription(openInfo->pszFilename);
    dataset->TryLoadXML(openInfo->GetSiblingFiles());
    dataset->oOvManager.Initialize(dataset.get(), openInfo->pszFilename, openInfo->GetSiblingFiles());
    return dataset.release();
}

// The file's own items go into formatMetadata_ and not through the dataset's SetMetadataItem,
// which keeps them apart from what PAM saves and lets GetMetadata lay user values over them. Open
// calls this on the top dataset; overviews read the items through parent_.
void OrvexDataset::describeFormat() {
    const Vantor::OrvexFile& f = image_->file;
    const Vantor::MetadataReader& m = f.metadata();
    for (const Vantor::MetadataElement& e : m)
        formatMetadata_.SetMetadataItem(gdalKey(e.key()).c_str(), elementText(e).c_str(), "");

    auto put = [&](const char* key, const std::string& value) {
        formatMetadata_.SetMetadataItem(key, value.c_str(), "IMAGE_STRUCTURE");
    };
    put("COMPRESSION", "WAVELET");
    put("INTERLEAVE", "PIXEL");
    // This is the count stored in the file. For a file with a lookup table it can be above zero
    // although Open shows no overviews.
    put("LEVELS", std::to_string(f.numLevels()));
    const auto& v = f.version();
    put("FORMAT_VERSION", std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]));
    const Vantor::ColorScheme scheme = f.colorScheme();
    put("COLOR_SPACE", Vantor::colorSpaceName(scheme.colorSpace));
    put("DITHER", f.dither() ? "YES" : "NO");
    // A cell that is not a number leaves the item out altogether, so no ratio of 0 is reported.
    if (m.contains("IMAGE::TARGET_COMPRESSION_RATIO")) {
        double ratio = 0;
        if (numberCell(m.get("IMAGE::TARGET_COMPRESSION_RATIO").value(0, 0), ratio))
            put("TARGET_COMPRESSION_RATIO", numberText(ratio));
    }
    // The uncompressed size counts one byte per sample: 1000 x 1000 pixels with 3 bands over a
    // file of 150000 bytes gives "20.00". The product is formed in double, where large sizes
    // cannot overflow an int, and an empty file is skipped to avoid dividing by zero.
    VSIStatBufL stat;
    if (VSIStatL(f.fileSpec().path(), &stat) == 0 && stat.st_size > 0) {
        const double raw = double(f.width()) * double(f.height()) * double(f.numBands());
        char text[32];
        CPLsnprintf(text, sizeof text, "%.2f", raw / double(stat.st_size));
        put("COMPRESSION_RATIO", text);
    }

    if (m.contains("GEO::ProjectedCSTypeGeoKey")) {
        int64_t code = 0;
        if (integerCell(m.get("GEO::ProjectedCSTypeGeoKey").value(0, 0), code) && code > 0 &&
            code != 32767) {
            // The messages of the EPSG lookup itself are silenced, and one warning naming the file
            // takes their place. The handler has to be popped before that warning or it would be
            // swallowed too. An unknown code does not stop the file from opening.
            CPLPushErrorHandler(CPLQuietErrorHandler);
            haveSrs_ = srs_.importFromEPSG(int(code)) == OGRERR_NONE;
            CPLPopErrorHandler();
            if (!haveSrs_)
                CPLError(CE_Warning, CPLE_AppDefined, "%s: EPSG code %d is not known; no spatial reference.",
                         f.fileSpec().path(), int(code));
        }
    }

    // The world file, when it is where the georeference came from.
    if (f.georeferenced() && !(m.contains("IMAGE::XY_ORIGIN") && m.contains("IMAGE::X_RESOLUTION") &&
                               m.contains("IMAGE::Y_RESOLUTION"))) {
        // Reached when the file is georeferenced but at least one of the three tags is absent.
        // Only the name is worked out here; whether the file exists is tested each time
        // GetFileList runs.
        Vantor::FileSpecification world(f.fileSpec().pathString());
        world.setExtension("OXW");
        worldFile_ = world.pathString();
    }
}

// A transform stored through PAM wins on the top dataset. Overviews skip PAM and return the one
// computed in their constructor, whose pixel size is already scaled to their level. The caller
// supplies room for six doubles.
CPLErr OrvexDataset::GetGeoTransform(double* transform) {
    if (!parent_ && GDALPamDataset::GetGeoTransform(transform) == CE_None) return CE_None;
    if (!haveTransform_) return CE_Failure;
    std::memcpy(transform, transform_, sizeof transform_);
    return CE_None;
}

const OGRSpatialReference* OrvexDataset::GetSpatialRef() const {
    if (!parent_) {
        if (const OGRSpatialReference* pam = GDALPamDataset::GetSpatialRef()) return pam;
    }
    return haveSrs_ ? &srs_ : nullptr;
}

char** OrvexDataset::GetMetadataDomainList() {
    // The base list is handed over and extended, and the caller frees the result. TRUE makes the
    // function add a domain only if it has items.
    return BuildMetadataDomainList(GDALPamDataset::GetMetadataDomainList(), TRUE, "",
                                   "IMAGE_STRUCTURE", nullptr);
}

char** OrvexDataset::GetMetadata(const char* domain) {
    const char* d = domain ? domain : "";
    if (parent_ && !EQUAL(d, "IMAGE_STRUCTURE")) return GDALPamDataset::GetMetadata(domain);
    if (!EQUAL(d, "") && !EQUAL(d, "IMAGE_STRUCTURE")) return GDALPamDataset::GetMetadata(domain);
    // What PAM holds (set by the user) overrides what the file says.
    const OrvexDataset* top = parent_ ? parent_ : this;
    // The list is a copy held in the member merged_, so the returned pointer stays valid until the
    // next call that rebuilds it. Changing the copy leaves formatMetadata_ as it was.
    merged_ = CPLStringList(CSLDuplicate(const_cast<OrvexDataset*>(top)->formatMetadata_.GetMetadata(d)), TRUE);
    // SetNameValue replaces an item of the same name: A=1 and B=2 from the file with B=5 from the
    // user give A=1 and B=5. An entry without a name and separator yields a null key and is
    // skipped.
    for (char** item = GDALPamDataset::GetMetadata(domain); item && *item; ++item) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(*item, &key);
        if (key && value) merged_.SetNameValue(key, value);
        CPLFree(key);
    }
    return merged_.List();
}

// Gives the same precedence as GetMetadata without building the merged list: PAM first, then the
// file's items. On an overview, only IMAGE_STRUCTURE falls back to the items of the parent.
const char* OrvexDataset::GetMetadataItem(const char* name, const char* domain) {
    const char* d = domain ? domain : "";
    if (const char* pam = GDALPamDataset::GetMetadataItem(name, domain)) return pam;
    if (!EQUAL(d, "") && !EQUAL(d, "IMAGE_STRUCTURE")) return nullptr;
    if (parent_ && !EQUAL(d, "IMAGE_STRUCTURE")) return nullptr;
    OrvexDataset* top = parent_ ? parent_ : this;
    return top->formatMetadata_.GetMetadataItem(name, d);
}

char** OrvexDataset::GetFileList() {
    char** files = GDALPamDataset::GetFileList();
    VSIStatBufL stat;
    // CSLAddString may move the list, so its return value has to replace the old pointer. The
    // caller frees the list.
    if (!worldFile_.empty() && VSIStatL(worldFile_.c_str(), &stat) == 0)
        files = CSLAddString(files, worldFile_.c_str());
    return files;
}

CPLErr OrvexDataset::IBuildOverviews(const char* resampling, int overviews, const int* levels,
                                     int bandCount, const int* bands, GDALProgressFunc progress,
                                     void* progressData, CSLConstList options) {
    // External overviews are built from full-resolution pixels and must not
    // be mistaken for the file's own levels, which cannot be rewritten.
    FlushCache(false);
    levelsShown_ = false;
    return GDALPamDataset::IBuildOverviews(resampling, overviews, levels, bandCount, bands, progress,
                                           progressData, options);
}

// Navigators are made on demand and kept for later reads. Holding them by unique_ptr keeps
// references valid when the vector grows, but growing it is not safe while other threads index it;
// runParallel therefore calls this for all its workers before starting them.
Vantor::OrvexNavigator& OrvexDataset::navigator(size_t i) {
    while (navigators_.size() <= i)
        navigators_.push_back(std::make_unique<Vantor::OrvexNavigator>(image_->file));
    return *navigators_[i];
}

// Decodes one rectangle, given in pixels of this dataset's level, as interleaved bytes. out points
// to the first pixel of the rectangle and lineBytes is the distance between its rows, which may be
// longer than the rectangle is wide. Library exceptions pass through; runParallel catches them.
void OrvexDataset::decodeWith(Vantor::OrvexNavigator& nav, int x0, int y0, int width, int height,
                              uint8_t* out, size_t lineBytes) {
    Vantor::ImageBufferInfo info(Vantor::Layout::BIP, image_->outputColorSpace, image_->bands,
                                 Vantor::SampleType::Uint8);
    StridedImageBuffer buffer(info, out, lineBytes);
    // The corners of the rectangle are inclusive, hence the -1: x0 = 256 and width = 100 cover
    // columns 256 to 355.
    nav.setRegion(level_, Vantor::Rectangle(x0, y0, x0 + width - 1, y0 + height - 1));
    nav.decode(buffer);
}

// Calls work(nav, k) for the pieces 0 to count - 1, spread over the workers, until all are done or
// one fails or is cancelled. Each worker has a navigator to itself, so work may use it freely but
// must not share other state between pieces without care.
CPLErr OrvexDataset::runParallel(int count, int workers, const PieceWork& work, GDALProgressFunc progress,
                                 void* progressData) {
    const std::string path = image_->file.fileSpec().pathString();
    // More workers than pieces would have nothing to do; with no pieces at all, one worker is kept
    // and its loop ends at once.
    workers = std::clamp(workers, 1, std::max(count, 1));
    for (int i = 0; i < workers; ++i) navigator(size_t(i));

    if (workers == 1 && count == 1) {
        // One request: the decoder's own progress, and its interrupt.
        Vantor::OrvexNavigator& nav = navigator(0);
        std::atomic<bool> stop{false};
        nav.setInterrupt([&] { return stop.load() ? 1 : 0; });
        // A progress function that returns false sets stop, which the decoder sees the next time
        // it calls the interrupt function above.
        nav.setProgress([&](float done) {
            if (progress && !progress(double(done), nullptr, progressData)) stop = true;
        });
        const CPLErr err = guarded(path, [&] { work(nav, 0); });
        // The callbacks hold references to local variables, while the navigator lives on for the
        // next read. They have to be removed before this function returns.
        nav.setInterrupt(nullptr);
        nav.setProgress(nullptr);
        return err;
    }

    std::atomic<int> next{0}, finished{0};
    std::atomic<bool> stop{false};
    std::mutex errorLock;
    std::string firstError;
    bool interrupted = false;
    auto run = [&](int worker) {
        // The vector is indexed directly here; its entries were made before the threads started.
        Vantor::OrvexNavigator& nav = *navigators_[size_t(worker)];
        nav.setInterrupt([&] { return stop.load() ? 1 : 0; });
        for (;;) {
            // The shared counter hands each piece to one worker, so a worker with quick pieces
            // simply takes more of them. After stop is set, no new piece begins.
            const int k = next++;
            if (k >= count || stop) break;
            try {
                work(nav, k);
            } catch (const Vantor::Interrupt&) {
                // Exceptions are caught inside the loop because one that left a thread function
                // would end the process. An interrupt here is often the result of another worker's
                // failure, since that sets stop for all.
                std::lock_guard lock(errorLock);
                interrupted = true;
                stop = true;
            } catch (const Vantor::Exception& e) {
                std::lock_guard lock(errorLock);
                if (firstError.empty()) firstError = fileMessage(path, Vantor::messageOf(e));
                stop = true;
            } catch (const std::bad_alloc&) {
                std::lock_guard lock(errorLock);
                if (firstError.empty()) firstError = path + ": out of memory while decoding.";
                stop = true;
            } catch (const std::exception& e) {
                std::lock_guard lock(errorLock);
                if (firstError.empty()) firstError = fileMessage(path, e.what());
                stop = true;
            }
            // Failed pieces count as well, so this number tells how many were tried. The fraction
            // given to the progress function includes the pieces finished by the other threads.
            ++finished;
            // Progress is reported on the calling thread only.
            if (worker == 0 && progress && !progress(double(finished.load()) / count, nullptr, progressData))
                stop = true;
        }
        nav.setInterrupt(nullptr);
    };
    {
        // The calling thread takes part; whatever the others do not take it
        // does (also when no other thread could be made).
        Vantor::WorkerThreads others;
        // The helpers are numbered from 1 and the calling thread is worker 0, which matches the
        // navigator indices. The inner block ends the life of others before firstError and
        // interrupted are read below without the lock.
        others.start(workers - 1, [&](int32_t i) { run(i + 1); });
        run(0);
    }
    // A real error is reported ahead of an interruption, because the first failure makes the
    // remaining workers stop with interrupts. It is raised here on the calling thread, as GDAL
    // keeps its error state per thread and the caller would not see one raised by a worker.
    if (!firstError.empty()) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s", firstError.c_str());
        return CE_Failure;
    }
    // stop without an error means the progress function asked to cancel; this counts as a failure
    // even if the last piece was already decoded.
    if (interrupted || stop) {
        CPLError(CE_Failure, CPLE_UserInterrupt, "%s: reading interrupted.", path.c_str());
        return CE_Failure;
    }
    return CE_None;
}

CPLErr OrvexDataset::decodeWindow(int x0, int y0, int width, int height, uint8_t* out,
                                  size_t lineBytes, GDALProgressFunc progress, void* progressData) {
    // Pieces aligned on the tile grid, so that each worker decodes whole
    // blocks of the finest subbands: bands of tile rows, each cut into
    // columns of whole tiles when there are fewer bands than workers.
    const int rowTiles = (y0 + height - 1) / kTileSize - y0 / kTileSize + 1;
    // These count the tiles the window touches, not its size divided by the tile size. With tiles
    // of 256, a window from row 200 with height 100 touches tile rows 0 and 1.
    const int colTiles = (x0 + width - 1) / kTileSize - x0 / kTileSize + 1;
    const int wanted = threadCount(image_->file.fileSpec().pathString());
    // With one worker the window is not cut up: a single request serves it and the decoder reports
    // its own progress.
    if (wanted == 1)
        return runParallel(1, 1, [&](Vantor::OrvexNavigator& nav, int) {
            decodeWith(nav, x0, y0, width, height, out, lineBytes);
        }, progress, progressData);
    int columns = 1;
    // Aims at about two pieces per worker, so that uneven pieces even out. With 4 workers, 2 tile
    // rows and 5 tile columns this gives min(5, 9 / 2) = 4 columns, or 8 pieces.
    if (rowTiles < 2 * wanted) columns = std::min(colTiles, (2 * wanted + rowTiles - 1) / rowTiles);
    const int tilesPerColumn = (colTiles + columns - 1) / columns;
    // Rounding up the column width can leave fewer columns than planned. In the case of 5 tiles
    // and 4 columns, each column gets 2 tiles and 3 columns suffice; keeping the fourth would give
    // a piece that starts beyond the window and has a negative width.
    columns = (colTiles + tilesPerColumn - 1) / tilesPerColumn;
    const size_t pixelBytes = size_t(image_->bands);
    return runParallel(rowTiles * columns, wanted, [&](Vantor::OrvexNavigator& nav, int k) {
        // Pieces are numbered row by row. Each starts on the tile grid and is then cut to the
        // window: with tiles of 256, rows 200 to 299 split into 56 rows from 200 and 44 rows from
        // 256.
        const int top = (y0 / kTileSize + k / columns) * kTileSize;
        const int left = (x0 / kTileSize + (k % columns) * tilesPerColumn) * kTileSize;
        const int py = std::max(y0, top), ph = std::min(y0 + height, top + kTileSize) - py;
        const int px = std::max(x0, left), pw = std::min(x0 + width, left + tilesPerColumn * kTileSize) - px;
        // The pieces do not overlap, so the workers write to separate parts of out and need no
        // lock.
        decodeWith(nav, px, py, pw, ph, out + size_t(py - y0) * lineBytes + size_t(px - x0) * pixelBytes,
                   lineBytes);
    }, progress, progressData);
}

// Puts one decoded tile into the block cache for all bands. pixels holds width x height
// interleaved pixels with no gap between rows, and both sizes are smaller than a tile at the right
// and bottom edges.
void OrvexDataset::storeTile(int tileX, int tileY, const uint8_t* pixels, int width, int height) {
    const int nb = image_->bands;
    for (int b = 1; b <= nb; ++b) {
        GDALRasterBand* band = GetRasterBand(b);
        // A band whose block is already cached is left alone. The lookup returns the block locked,
        // so the lock must be dropped or the cache could not release it.
        if (GDALRasterBlock* cached = band->TryGetLockedBlockRef(tileX, tileY)) {
            cached->DropLock();
            continue;
        }
        // TRUE asks for a block without reading it. Otherwise GDAL would call IReadBlock, which
        // decodes the same tile and calls this method again. If no block can be had, the band is
        // skipped and a later read decodes it.
        GDALRasterBlock* block = band->GetLockedBlockRef(tileX, tileY, TRUE);
        if (!block) continue;
        copyBand(pixels, width, height, b, static_cast<GByte*>(block->GetDataRef()));
        block->DropLock();
    }
}

void OrvexDataset::copyBand(const uint8_t* pixels, int width, int height, int band, GByte* block) const {
    const int nb = image_->bands;
    // This must give the same block size as the OrvexRasterBand constructor. Rows in the block are
    // bx bytes apart even if the tile is cut off: in an image 600 wide with tiles of 256, the last
    // tile has 88 samples per row and the other 168 stay zero.
    const int bx = std::min(nRasterXSize, kTileSize), by = std::min(nRasterYSize, kTileSize);
    if (width < bx || height < by) std::memset(block, 0, size_t(bx) * size_t(by));
    for (int y = 0; y < height; ++y)
        GDALCopyWords(pixels + size_t(y) * width * nb + (band - 1), GDT_Byte, nb, block + size_t(y) * bx,
                      GDT_Byte, 1, width);
}

// Decodes in parallel the tiles of a window that are not fully cached. CE_None does not promise
// that the tiles are now in the cache, as the method may decide to leave the work to IReadBlock;
// callers go on to read through the blocks in either case.
CPLErr OrvexDataset::prefetchTiles(int xOff, int yOff, int xSize, int ySize, GDALProgressFunc progress,
                                   void* progressData) {
    const int nb = image_->bands;
    std::vector<std::pair<int, int>> missing;
    for (int ty = yOff / kTileSize; ty <= (yOff + ySize - 1) / kTileSize; ++ty)
        for (int tx = xOff / kTileSize; tx <= (xOff + xSize - 1) / kTileSize; ++tx)
            for (int b = 1; b <= nb; ++b) {
                GDALRasterBlock* cached = GetRasterBand(b)->TryGetLockedBlockRef(tx, ty);
                if (!cached) {
                    missing.emplace_back(tx, ty);
                    // One missing band is enough to need the tile, and leaving the loop here lists
                    // it once.
                    break;
                }
                cached->DropLock();
            }
    // Tiles that the block cache could not keep until they are read would
    // only be decoded twice.
    const int64_t tileBytes = int64_t(kTileSize) * kTileSize * nb;
    // A single tile gains nothing from this path. For the other limit, tiles of 256 with 3 bands
    // take 196608 bytes, so a cache of 64 MiB admits 170 tiles within its half.
    if (missing.size() < 2 || int64_t(missing.size()) * tileBytes > GDALGetCacheMax64() / 2) return CE_None;

    // The outer vector has its final size before the threads start, so each worker can resize and
    // fill its own entry without disturbing the others.
    std::vector<std::vector<uint8_t>> tiles(missing.size());
    const CPLErr err = runParallel(int(missing.size()), threadCount(image_->file.fileSpec().pathString()),
                                   [&](Vantor::OrvexNavigator& nav, int k) {
        const int x0 = missing[size_t(k)].first * kTileSize, y0 = missing[size_t(k)].second * kTileSize;
        const int w = std::min(kTileSize, nRasterXSize - x0), h = std::min(kTileSize, nRasterYSize - y0);
        tiles[size_t(k)].resize(size_t(w) * size_t(h) * size_t(nb));
        decodeWith(nav, x0, y0, w, h, tiles[size_t(k)].data(), size_t(w) * size_t(nb));
    }, progress, progressData);
    if (err != CE_None) return err;
    // Tiles are stored on the calling thread after every decode has succeeded; after a failure
    // none of them reaches the cache.
    for (size_t k = 0; k < missing.size(); ++k) {
        const int x0 = missing[k].first * kTileSize, y0 = missing[k].second * kTileSize;
        storeTile(missing[k].first, missing[k].second, tiles[k].data(), std::min(kTileSize, nRasterXSize - x0),
                  std::min(kTileSize, nRasterYSize - y0));
    }
    return CE_None;
}

CPLErr OrvexDataset::IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void* data,
                               int bufXSize, int bufYSize, GDALDataType bufType, int bandCount,
                               int* bandMap, GSpacing pixelSpace, GSpacing lineSpace,
                               GSpacing bandSpace, GDALRasterIOExtraArg* extra) {
    if (rw != GF_Read) {
        CPLError(CE_Failure, CPLE_NoWriteAccess, "%s: Orvex datasets are read-only.", GetDescription());
        return CE_Failure;
    }
    // Reduced reads go to the level that fits (or to external overviews).
    if (bufXSize < xSize || bufYSize < ySize) {
        int tried = FALSE;
        const CPLErr err = TryOverviewRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize,
                                               bufType, bandCount, bandMap, pixelSpace, lineSpace,
                                               bandSpace, extra, &tried);
        // err has a meaning only if tried was set. Otherwise no suitable overview was found and
        // the read continues at this level.
        if (tried) return err;
    }
    if (!decodesWhole(xOff, yOff, xSize, ySize, bufXSize, bufYSize))
        return GDALPamDataset::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                         bandCount, bandMap, pixelSpace, lineSpace, bandSpace, extra);
    return readDirect(xOff, yOff, xSize, ySize, data, bufType, bandCount, bandMap, pixelSpace, lineSpace,
                      bandSpace, extra);
}

bool OrvexDataset::decodesWhole(int xOff, int yOff, int xSize, int ySize, int bufXSize, int bufYSize) const {
    // A window over several tiles at this level's resolution is decoded in one
    // request, so every coefficient is decoded once and no tile is cached.
    const bool severalTiles = xOff / kTileSize != (xOff + xSize - 1) / kTileSize ||
                              yOff / kTileSize != (yOff + ySize - 1) / kTileSize;
    return bufXSize == xSize && bufYSize == ySize && severalTiles;
}

// Reads a window without resampling, so the caller's buffer has the same size in pixels as the
// window. Callers make sure of this with decodesWhole.
CPLErr OrvexDataset::readDirect(int xOff, int yOff, int xSize, int ySize, void* data, GDALDataType bufType,
                                int bandCount, const int* bandMap, GSpacing pixelSpace, GSpacing lineSpace,
                                GSpacing bandSpace, GDALRasterIOExtraArg* extra) {
    const int nb = image_->bands;
    const size_t pixelBytes = size_t(nb);
    GDALProgressFunc progress = extra ? extra->pfnProgress : nullptr;
    void* progressData = extra ? extra->pProgressData : nullptr;
    if (bandCount < nb) {
        // Every decode yields all bands: the tiles go to the block cache, so
        // that reading the other bands next decodes nothing again.
        const CPLErr err = prefetchTiles(xOff, yOff, xSize, ySize, progress, progressData);
        if (err != CE_None) return err;
        return GDALPamDataset::IRasterIO(GF_Read, xOff, yOff, xSize, ySize, data, xSize, ySize, bufType,
                                         bandCount, const_cast<int*>(bandMap), pixelSpace, lineSpace,
                                         bandSpace, extra);
    }
    // The direct path below needs the bands in file order, 1 to nb. A reordered or repeated list
    // goes through the scratch buffer.
    bool identity = bandCount == nb;
    for (int i = 0; identity && i < bandCount; ++i) identity = bandMap[i] == i + 1;
    // The decoder can write straight into the caller's memory if that has exactly its own layout.
    // For 3 bands and 500 columns this means bytes with a pixel spacing of 3, a band spacing of 1
    // and a line spacing of 1500.
    if (bufType == GDT_Byte && identity && pixelSpace == GSpacing(nb) && bandSpace == 1 &&
        lineSpace == GSpacing(xSize) * nb)
        return decodeWindow(xOff, yOff, xSize, ySize, static_cast<uint8_t*>(data),
                            size_t(xSize) * pixelBytes, progress, progressData);

    // Otherwise through a bounded scratch buffer, a band of rows at a time.
    const size_t rowBytes = size_t(xSize) * pixelBytes;
    const size_t budget = size_t(64) << 20;
    // The budget is 64 MiB. A window 10000 pixels wide with 3 bands has rows of 30000 bytes, so
    // 2236 rows fit, which tiles of 256 round down to 2048. For very wide rows the result is
    // raised to one tile height, and the buffer may then exceed the budget.
    int rows = int(std::max<size_t>(1, budget / rowBytes));
    rows = std::max(kTileSize, rows / kTileSize * kTileSize);
    rows = std::min(rows, ySize);
    std::vector<uint8_t> scratch;
    // Both a size refused by checkedSize and a failed allocation end up in the one handler, so no
    // exception leaves this method from here.
    try {
        scratch.resize(Vantor::checkedSize({int64_t(rows), int64_t(xSize), int64_t(nb)}, 1,
                                           "decode buffer", GetDescription()));
    } catch (...) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: cannot allocate %d rows of %d pixels.", GetDescription(),
                 rows, xSize);
        return CE_Failure;
    }
    for (int r0 = 0; r0 < ySize; r0 += rows) {
        const int n = std::min(rows, ySize - r0);
        // Maps the progress of this strip onto its share of the whole window. It is destroyed
        // before err is looked at, so a failed strip does not leak it.
        void* scaled = GDALCreateScaledProgress(double(r0) / ySize, double(r0 + n) / ySize, progress,
                                                progressData);
        const CPLErr err = decodeWindow(xOff, yOff + r0, xSize, n, scratch.data(), rowBytes,
                                        progress ? GDALScaledProgress : nullptr, scaled);
        GDALDestroyScaledProgress(scaled);
        if (err != CE_None) return err;
        for (int y = 0; y < n; ++y) {
            // Rows in the scratch buffer are always xSize pixels long and start again at 0 for
            // every strip, while the target row counts from the top of the window. GDALCopyWords
            // converts the bytes to the caller's type and spaces them by pixelSpace.
            const uint8_t* src = scratch.data() + size_t(y) * rowBytes;
            GByte* dstRow = static_cast<GByte*>(data) + (r0 + y) * lineSpace;
            for (int i = 0; i < bandCount; ++i)
                GDALCopyWords(src + (bandMap[i] - 1), GDT_Byte, nb, dstRow + i * bandSpace, bufType,
                              int(pixelSpace), xSize);
        }
    }
    return CE_None;
}

// ------------------------------------------------------------------- band --

OrvexRasterBand::OrvexRasterBand(OrvexDataset* dataset, int band) {
    poDS = dataset;
    nBand = band;
    eDataType = GDT_Byte;
    nRasterXSize = dataset->GetRasterXSize();
    nRasterYSize = dataset->GetRasterYSize();
    // An image smaller than a tile gets blocks of its own size. Block offsets still fall on the
    // tile grid, because along such an axis there is just one block, at 0.
    nBlockXSize = std::min(nRasterXSize, OrvexDataset::kTileSize);
    nBlockYSize = std::min(nRasterYSize, OrvexDataset::kTileSize);
    const OrvexImage& im = dataset->image();
    if (im.palette) {
        colorTable_ = std::make_unique<GDALColorTable>();
        for (size_t i = 0; i < im.colorTable.size(); ++i) colorTable_->SetColorEntry(int(i), &im.colorTable[i]);
    }
}

CPLErr OrvexRasterBand::IReadBlock(int blockX, int blockY, void* data) {
    OrvexDataset* ds = orvex();
    const int nb = ds->image().bands;
    const int x0 = blockX * nBlockXSize, y0 = blockY * nBlockYSize;
    const int w = std::min(nBlockXSize, nRasterXSize - x0);
    const int h = std::min(nBlockYSize, nRasterYSize - y0);
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * size_t(nb));
    // One block is one tile, so decodeWindow ends up with a single piece on the calling thread,
    // however many threads are configured.
    const CPLErr err = ds->decodeWindow(x0, y0, w, h, pixels.data(), size_t(w) * size_t(nb), nullptr, nullptr);
    if (err != CE_None) return err;
    ds->copyBand(pixels.data(), w, h, nBand, static_cast<GByte*>(data));
    // One decode yields every band: the other bands' blocks are filled too.
    ds->storeTile(blockX, blockY, pixels.data(), w, h);
    return CE_None;
}

CPLErr OrvexRasterBand::IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void* data,
                                  int bufXSize, int bufYSize, GDALDataType bufType, GSpacing pixelSpace,
                                  GSpacing lineSpace, GDALRasterIOExtraArg* extra) {
    // A single band image takes the dataset's whole-window decode; bands of
    // colour images go through blocks, which fill every band at once.
    OrvexDataset* ds = orvex();
    if (rw == GF_Read && ds->image().bands == 1 &&
        ds->decodesWhole(xOff, yOff, xSize, ySize, bufXSize, bufYSize)) {
        const int band = 1;
        return ds->readDirect(xOff, yOff, xSize, ySize, data, bufType, 1, &band, pixelSpace, lineSpace, 0,
                              extra);
    }
    // The tiles are decoded in parallel first, and the base class then copies them out of the
    // cache. Tiles that prefetchTiles left out are decoded one by one through IReadBlock.
    if (rw == GF_Read && ds->decodesWhole(xOff, yOff, xSize, ySize, bufXSize, bufYSize)) {
        const CPLErr err = ds->prefetchTiles(xOff, yOff, xSize, ySize, nullptr, nullptr);
        if (err != CE_None) return err;
    }
    return GDALPamRasterBand::IRasterIO(rw, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                        pixelSpace, lineSpace, extra);
}

GDALColorInterp OrvexRasterBand::GetColorInterpretation() {
    const OrvexImage& im = orvex()->image();
    // A band beyond the list is reported as undefined instead of reading past its end.
    return size_t(nBand - 1) < im.interpretations.size() ? im.interpretations[size_t(nBand - 1)]
                                                         : GCI_Undefined;
}

GDALColorTable* OrvexRasterBand::GetColorTable() { return colorTable_.get(); }

// A value set by the user through PAM wins over the one in the file. success may be null, and the
// returned 0.0 means nothing when it reports FALSE.
double OrvexRasterBand::GetNoDataValue(int* success) {
    int pamSuccess = FALSE;
    const double pam = GDALPamRasterBand::GetNoDataValue(&pamSuccess);
    if (pamSuccess) {
        if (success) *success = TRUE;
        return pam;
    }
    const OrvexImage& im = orvex()->image();
    if (size_t(nBand - 1) < im.noData.size()) {
        if (success) *success = TRUE;
        return im.noData[size_t(nBand - 1)];
    }
    if (success) *success = FALSE;
    return 0.0;
}

int OrvexRasterBand::GetOverviewCount() {
    // External overviews (.ovr) that a user built win over the file's levels.
    const int external = GDALPamRasterBand::GetOverviewCount();
    if (external > 0) return external;
    return orvex()->parent_ ? 0 : orvex()->overviewCount();
}

GDALRasterBand* OrvexRasterBand::GetOverview(int i) {
    // The same choice as in GetOverviewCount, so an index refers to the same set that was counted;
    // the two kinds are not mixed. An overview has no levels of its own, which gives nullptr here.
    if (GDALPamRasterBand::GetOverviewCount() > 0) return GDALPamRasterBand::GetOverview(i);
    OrvexDataset* ov = orvex()->parent_ ? nullptr : orvex()->overview(i);
    return ov ? ov->GetRasterBand(nBand) : nullptr;
}

}  // namespace orvex_gdal
