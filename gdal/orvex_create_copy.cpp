// CreateCopy: compresses any 8-bit grey, RGB or CMYK GDAL dataset into an
// Orvex file with the encoder, carrying georeference, EPSG code and no-data.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "cpl_string.h"
#include "cpl_vsi.h"
#include "encoder/orvex_writer.h"
#include "gdal/orvex_dataset.h"

namespace orvex_gdal {

namespace {

// Default ratios, the same as the command-line encoder's.
constexpr double kColourRatio = 20.0;
// Applies when one band is left after an alpha band is dropped: a 1000 x 1000 grey image is
// 1,000,000 raw bytes, so the default target is a file of about 100,000.
constexpr double kGreyRatio = 10.0;

// Georeference of the source in the file's terms: the centre of the
// upper-left pixel, positive pixel sizes, world-file rotation order.
bool georeferenceOf(GDALDataset* source, Vantor::WriterGeoreference& geo) {
    // GDAL's order: x = gt[0] + col * gt[1] + row * gt[2] and y = gt[3] + col * gt[4] + row *
    // gt[5], with the origin at the outer corner of the upper-left pixel.
    double gt[6];
    if (source->GetGeoTransform(gt) != CE_None) return false;
    // The identity transform is what GDAL uses for an image without a position, so it counts as
    // none. The spatial reference is then not looked at either.
    if (gt[0] == 0 && gt[1] == 1 && gt[2] == 0 && gt[3] == 0 && gt[4] == 0 && gt[5] == 1) return false;
    geo.resX = gt[1];
    geo.resY = -gt[5];
    geo.yRotation = gt[2];
    geo.xRotation = gt[4];
    // Half a step along both column and row moves the origin from corner to centre. With gt =
    // {500000, 2, 0, 4100000, 0, -2} the result is ulX = 500001 and ulY = 4099999.
    geo.ulX = gt[0] + 0.5 * gt[1] + 0.5 * gt[2];
    geo.ulY = gt[3] + 0.5 * gt[4] + 0.5 * gt[5];

    const OGRSpatialReference* srs = source->GetSpatialRef();
    if (srs && !srs->IsEmpty()) {
        // AutoIdentifyEPSG modifies the object it is called on, and the one from GetSpatialRef
        // belongs to the source, so the work is done on a copy.
        OGRSpatialReference copy(*srs);
        const char* authority = copy.GetAuthorityName(nullptr);
        if (!authority || !EQUAL(authority, "EPSG")) {
            // Failing to identify a code is an expected outcome with its own warning below, so
            // GDAL's message is silenced. The push and pop must stay paired, and the authority is
            // read again because identification may have set it.
            CPLPushErrorHandler(CPLQuietErrorHandler);
            copy.AutoIdentifyEPSG();
            CPLPopErrorHandler();
            authority = copy.GetAuthorityName(nullptr);
        }
        const char* code = copy.GetAuthorityCode(nullptr);
        if (authority && EQUAL(authority, "EPSG") && code) {
            const long epsg = atol(code);
            // 32633 fits, 102100 does not. Text that is not a number becomes 0 and takes the
            // warning branch too; geo.epsg then keeps its default.
            if (epsg > 0 && epsg <= 65535)
                geo.epsg = uint16_t(epsg);
            else
                CPLError(CE_Warning, CPLE_NotSupported,
                         "EPSG code %ld does not fit the file's 16-bit key; the spatial reference "
                         "is kept in the .aux.xml file only.",
                         epsg);
        } else {
            CPLError(CE_Warning, CPLE_NotSupported,
                     "The spatial reference has no EPSG code; it is kept in the .aux.xml file only.");
        }
        if (copy.IsGeographic()) {
            geo.horizontalUnits = 9102;
        } else {
            // Metres per linear unit. The tight tolerance keeps the US survey foot (about
            // 0.3048006, off by 6e-7) from passing as the international foot; an unmatched unit
            // leaves horizontalUnits at its default.
            const double metres = copy.GetLinearUnits(nullptr);
            if (std::fabs(metres - 1.0) < 1e-12) geo.horizontalUnits = 9001;
            else if (std::fabs(metres - 0.3048) < 1e-12) geo.horizontalUnits = 9002;
        }
    }
    // The position is worth storing even when the spatial reference is absent or has no usable
    // code.
    return true;
}

// The GDAL progress function as the encoder's progress and interrupt pair.
struct ProgressBridge {
    GDALProgressFunc progress = nullptr;
    void* data = nullptr;
    // The slice of the caller's overall progress that this stage fills: with from = 0.2 and to =
    // 0.98, a fraction of 0.5 is reported as 0.59.
    double from = 0.0, to = 1.0;
    // Atomic, so the progress and interrupt callbacks may run on different threads. Once set it
    // stays set.
    std::atomic<bool> stop{false};

    void report(double fraction) {
        // A GDAL progress function returns FALSE to cancel. That cannot end the encoding from
        // here, so it is recorded for the interrupt callback to hand over at its next poll.
        // Without a progress function nothing can set the flag.
        if (progress && !progress(from + (to - from) * fraction, nullptr, data)) stop = true;
    }
};

// An option that was not given arrives as null and counts as no, which leaves dithering on by
// default.
bool isYes(const char* value) { return value && CPLTestBool(value); }

}  // namespace

// GDAL reads this XML to document and check the options. The limits and defaults named in it must
// be kept in step with the checks in createCopy.
const char* creationOptionList() {
    return "<CreationOptionList>"
           "  <Option name='RATIO' type='float' description='Target compression ratio: raw size "
           "(width x height x bands bytes) / file size. Default 20 for colour, 10 for grey images.'/>"
           "  <Option name='BIN_WIDTH' type='float' description='Base quantiser bin width instead of a "
           "target ratio (smaller is better and larger).'/>"
           "  <Option name='LEVELS' type='int' min='0' max='30' description='Resolution levels. Default: "
           "the coarsest level at most 128 pixels on its longer side.'/>"
           "  <Option name='NODITHER' type='boolean' default='NO' description='Store without the "
           "subtractive dither (sharper at the same size, less smooth gradients).'/>"
           "  <Option name='BLOCKSIZE' type='int' min='8' max='65535' default='256' description='Block "
           "side in coefficients (given: square blocks of that side everywhere; not given: a shape chosen "
           "per subband around 256).'/>"
           "  <Option name='NUM_THREADS' type='string' description='Encoder threads: a number or ALL_CPUS. "
           "Default: GDAL_NUM_THREADS, else all processors.'/>"
           "</CreationOptionList>";
}

// Source and options are checked before any pixel is read, the image is compressed in memory, and
// the finished file is put in place and reopened. Each failure found here raises a CPLError and
// returns null; a returned dataset belongs to the caller.
GDALDataset* createCopy(const char* path, GDALDataset* source, int strict, char** options,
                        GDALProgressFunc progress, void* progressData) {
    const int width = source->GetRasterXSize(), height = source->GetRasterYSize();
    const int count = source->GetRasterCount();
    // Must come before band 1 is fetched, since a source without bands has none to ask.
    if (count == 0 || width <= 0 || height <= 0) {
        CPLError(CE_Failure, CPLE_NotSupported, "%s: the source has no pixels to compress.", path);
        return nullptr;
    }
    GDALRasterBand* first = source->GetRasterBand(1);
    if (first->GetColorTable() != nullptr) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "%s: palette indices do not survive lossy compression; expand the source first "
                 "(gdal_translate -expand rgb).",
                 path);
        return nullptr;
    }

    // The bands to encode: grey, RGB or CMYK; a trailing alpha band is dropped.
    auto interp = [&](int b) { return source->GetRasterBand(b)->GetColorInterpretation(); };
    // What gets stored, as opposed to count, which stays the source's own number for the messages.
    int bands = count;
    // Grey with alpha becomes 1 band and RGB with alpha becomes 3. Four bands without alpha stay 4
    // and are taken as CMYK.
    if ((count == 2 || count == 4) && interp(count) == GCI_AlphaBand) {
        bands = count - 1;
        CPLError(CE_Warning, CPLE_NotSupported, "%s: the alpha band is not stored.", path);
    }
    // Tested after the alpha band is dropped, so two bands pass only as grey plus alpha. Five
    // bands are refused even if the last is alpha.
    if (bands == 2 || bands > 4) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "%s: Orvex stores 1 (grey), 3 (RGB) or 4 (CMYK) bands; the source has %d.", path, count);
        return nullptr;
    }
    if (bands == 4 && !(interp(1) == GCI_CyanBand && interp(2) == GCI_MagentaBand &&
                        interp(3) == GCI_YellowBand && interp(4) == GCI_BlackBand))
        CPLError(CE_Warning, CPLE_AppDefined, "%s: four bands are stored as cyan, magenta, yellow, black.",
                 path);
    for (int b = 1; b <= bands; ++b) {
        if (source->GetRasterBand(b)->GetRasterDataType() != GDT_Byte) {
            CPLError(strict ? CE_Failure : CE_Warning, CPLE_NotSupported,
                     "%s: Orvex stores 8-bit samples; band %d is %s%s.", path, b,
                     GDALGetDataTypeName(source->GetRasterBand(b)->GetRasterDataType()),
                     strict ? "" : " and is clamped to 0-255 (scale it with -scale -ot Byte for better results)");
            if (strict) return nullptr;
            // One warning is enough; the remaining bands are not checked once conversion is
            // accepted.
            break;
        }
    }

    // Options.
    Vantor::EncodeOptions eo;
    const char* ratio = CSLFetchNameValue(options, "RATIO");
    const char* binWidth = CSLFetchNameValue(options, "BIN_WIDTH");
    if (ratio && binWidth) {
        CPLError(CE_Failure, CPLE_IllegalArg, "%s: RATIO and BIN_WIDTH exclude each other.", path);
        return nullptr;
    }
    if (binWidth) {
        eo.binWidth = float(CPLAtof(binWidth));
        // Written as a negation so that NaN is refused as well. Text that is not a number parses
        // as 0 and fails here too.
        if (!(eo.binWidth > 0)) {
            CPLError(CE_Failure, CPLE_IllegalArg, "%s: BIN_WIDTH=%s is not a positive number.", path, binWidth);
            return nullptr;
        }
    } else {
        eo.targetRatio = ratio ? CPLAtof(ratio) : (bands == 1 ? kGreyRatio : kColourRatio);
        // The negated range also catches NaN. The defaults pass, so a failure here comes from the
        // RATIO option.
        if (!(eo.targetRatio >= 1.0 && eo.targetRatio <= 1e6)) {
            CPLError(CE_Failure, CPLE_IllegalArg, "%s: RATIO=%s must lie between 1 and 1000000.", path,
                     ratio ? ratio : "");
            return nullptr;
        }
    }
    if (const char* levels = CSLFetchNameValue(options, "LEVELS")) {
        eo.levels = atoi(levels);
        if (eo.levels < 0 || eo.levels > 30) {
            CPLError(CE_Failure, CPLE_IllegalArg, "%s: LEVELS=%s must lie between 0 and 30.", path, levels);
            return nullptr;
        }
    }
    eo.dither = !isYes(CSLFetchNameValue(options, "NODITHER"));
    if (const char* block = CSLFetchNameValue(options, "BLOCKSIZE")) {
        eo.blockSize = atoi(block);
        // A literal block side, as with orvex encode --block-size: no per-subband shape choice.
        eo.chooseBlockSizes = false;
        if (eo.blockSize < 8 || eo.blockSize > 65535) {
            CPLError(CE_Failure, CPLE_IllegalArg, "%s: BLOCKSIZE=%s must lie between 8 and 65535.", path, block);
            return nullptr;
        }
    }
    const char* threads = CSLFetchNameValue(options, "NUM_THREADS");
    if (!threads) threads = CPLGetConfigOption("GDAL_NUM_THREADS", "ALL_CPUS");
    // Zero, negative or non-numeric text ends up as one thread, and 5000 is cut to 1024.
    eo.threads = EQUAL(threads, "ALL_CPUS") ? CPLGetNumCPUs() : std::clamp(atoi(threads), 1, 1024);

    // The whole image in memory: the encoder's rate control codes it several times.
    std::vector<uint8_t> pixels;
    // Two different failures are handled: a size that checkedSize refuses, and one it accepts but
    // the allocation cannot meet. The factors are widened to 64 bits before they are multiplied.
    try {
        pixels.resize(Vantor::checkedSize({int64_t(width), int64_t(height), int64_t(bands)}, 1,
                                          "source image", path));
    } catch (const Vantor::Exception& e) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s", Vantor::messageOf(e).c_str());
        return nullptr;
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: no memory for %d x %d x %d source pixels.", path, width,
                 height, bands);
        return nullptr;
    }
    std::vector<int> bandList(static_cast<size_t>(bands));
    for (int b = 0; b < bands; ++b) bandList[size_t(b)] = b + 1;
    {
        GDALRasterIOExtraArg extra;
        INIT_RASTERIO_EXTRA_ARG(extra);
        extra.pfnProgress = GDALScaledProgress;
        extra.pProgressData = GDALCreateScaledProgress(0.0, 0.2, progress, progressData);
        // Samples are interleaved by pixel: the steps are bands bytes per pixel, width * bands per
        // row and 1 per band. For RGB at width 100, band 2 of pixel (5, 2) lands at 2 * 300 + 5 *
        // 3 + 1 = 616. RasterIO converts other sample types to bytes, and the cast keeps the row
        // step from overflowing int.
        const CPLErr err = source->RasterIO(GF_Read, 0, 0, width, height, pixels.data(), width, height,
                                            GDT_Byte, bands, bandList.data(), bands,
                                            GSpacing(width) * bands, 1, &extra);
        // Released before the error check so that both outcomes free it.
        GDALDestroyScaledProgress(extra.pProgressData);
        if (err != CE_None) return nullptr;
    }

    Vantor::OrvexWriter writer(eo);
    Vantor::WriterGeoreference geo;
    if (georeferenceOf(source, geo)) writer.setGeoreference(geo);

    int haveNoData = FALSE;
    const double firstNoData = first->GetNoDataValue(&haveNoData);
    // Band 1 decides whether no-data is carried at all. Bands without a value of their own borrow
    // its value: 0, none, 255 becomes {0, 0, 255}.
    if (haveNoData) {
        std::vector<uint8_t> noData;
        for (int b = 1; b <= bands; ++b) {
            int ok = FALSE;
            double v = source->GetRasterBand(b)->GetNoDataValue(&ok);
            if (!ok) v = firstNoData;
            // Only whole numbers a byte can hold are kept; NaN fails the comparisons. A skipped
            // value leaves the list short, and the length test below then drops no-data for the
            // whole image.
            if (v >= 0 && v <= 255 && v == std::floor(v)) noData.push_back(uint8_t(v));
        }
        if (int(noData.size()) == bands)
            writer.setNoData(noData);
        else
            CPLError(CE_Warning, CPLE_NotSupported, "%s: a no-data value outside 0-255 is not stored.", path);
    }
    GDALDriver* sourceDriver = source->GetDriver();
    VSIStatBufL stat;
    std::optional<double> sourceBytes;
    // A dataset's description need not be a path. Unless it names a regular file, the size stays
    // unset.
    if (VSIStatL(source->GetDescription(), &stat) == 0 && VSI_ISREG(stat.st_mode))
        sourceBytes = double(stat.st_size);
    writer.setInput(sourceDriver ? sourceDriver->GetDescription() : "GDAL",
                    CPLGetFilename(source->GetDescription()), sourceBytes);

    // The callbacks below capture this by reference, so it has to outlive the write call.
    ProgressBridge bridge;
    bridge.progress = progress;
    bridge.data = progressData;
    bridge.from = 0.2;
    bridge.to = 0.98;
    writer.setProgress([&](float f) { bridge.report(double(f)); });
    writer.setInterrupt([&] { return bridge.stop.load() ? 1 : 0; });

    std::ostringstream encoded;
    Vantor::EncodeResult result;
    try {
        Vantor::EncodeSource src;
        src.pixels = pixels.data();
        src.width = width;
        src.height = height;
        src.bands = bands;
        result = writer.write(src, encoded);
    } catch (const Vantor::Interrupt&) {
        CPLError(CE_Failure, CPLE_UserInterrupt, "%s: compression interrupted; nothing written.", path);
        return nullptr;
    } catch (const Vantor::Exception& e) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s: %s", path, Vantor::messageOf(e).c_str());
        return nullptr;
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory while compressing.", path);
        return nullptr;
    }
    pixels = {};
    // Missing the target is not a failure: the closest result is still written.
    if (!result.targetReached)
        CPLError(CE_Warning, CPLE_AppDefined,
                 "%s: the ratio %.4g is out of reach for this image; the closest reached is %.4g.", path,
                 eo.targetRatio, result.ratio);

    // Written under a temporary name beside the target and renamed when
    // complete, so that a failure leaves no partial file behind.
    const std::string bytes = std::move(encoded).str();
    // The process id keeps two processes writing the same target apart, and staying in the
    // target's directory lets the last step be a plain rename.
    const std::string temporary = std::string(path) + ".tmp" + std::to_string(CPLGetPID());
    VSILFILE* out = VSIFOpenL(temporary.c_str(), "wb");
    if (!out) {
        CPLError(CE_Failure, CPLE_OpenFailed, "%s: cannot create %s.", path, temporary.c_str());
        return nullptr;
    }
    const bool written = VSIFWriteL(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Buffered data can still fail to reach the disk at closing, so this result counts as much as
    // the write's. The file is closed even after a short write.
    const bool closed = VSIFCloseL(out) == 0;
    // The rename is tried only after a full write and a good close, so an existing target is not
    // replaced by incomplete data.
    if (!written || !closed || VSIRename(temporary.c_str(), path) != 0) {
        VSIUnlink(temporary.c_str());
        CPLError(CE_Failure, CPLE_FileIO, "%s: cannot write the file.", path);
        return nullptr;
    }
    // Encoding progress ends at 0.98; completion is reported once the file is in place under its
    // final name.
    if (progress && !progress(1.0, nullptr, progressData)) {
        CPLError(CE_Failure, CPLE_UserInterrupt, "%s: interrupted.", path);
        return nullptr;
    }

    // Reading the new file back makes the returned dataset show what was really stored, losses
    // included.
    GDALOpenInfo openInfo(path, GA_ReadOnly);
    GDALDataset* dataset = OrvexDataset::Open(&openInfo);
    if (dataset) {
        // What the file cannot hold (a spatial reference without EPSG code,
        // band descriptions, ...) goes to .aux.xml.
        static_cast<OrvexDataset*>(dataset)->CloneInfo(
            source, GCIF_PAM_DEFAULT & ~(GCIF_METADATA | GCIF_BAND_METADATA | GCIF_MASK));
    }
    return dataset;
}

}  // namespace orvex_gdal
