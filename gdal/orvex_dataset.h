// OrvexDataset and OrvexRasterBand: an Orvex file as a GDAL dataset, its
// resolution levels as overview datasets that share the opened file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/orvex_file.h"
#include "gdal_pam.h"
#include "gdal_priv.h"
#include "ogr_spatialref.h"

namespace Vantor {
class OrvexNavigator;
}

namespace orvex_gdal {

// What every level of one opened file shares: the file and how its bands are
// shown to GDAL.
struct OrvexImage {
    Vantor::OrvexFile file;
    int32_t bands = 0;             // bands exposed to GDAL
    int32_t outputColorSpace = 0;  // colour space the decoder's planes are converted into
    std::vector<GDALColorInterp> interpretations;
    bool palette = false;  // one index band with the file's lookup table
    std::vector<GDALColorEntry> colorTable;
    std::vector<uint8_t> noData;  // one byte per band, empty without a no-data value
    int32_t levels = 0;           // reduced levels exposed as overviews

    explicit OrvexImage(const Vantor::OrvexFile& f) : file(f) {}
};

class OrvexDataset final : public GDALPamDataset {
public:
    static constexpr int kTileSize = 512;

    static int Identify(GDALOpenInfo* openInfo);
    static GDALDataset* Open(GDALOpenInfo* openInfo);

    ~OrvexDataset() override;

    CPLErr GetGeoTransform(double* transform) override;
    const OGRSpatialReference* GetSpatialRef() const override;
    char** GetMetadataDomainList() override;
    char** GetMetadata(const char* domain = "") override;
    const char* GetMetadataItem(const char* name, const char* domain = "") override;
    char** GetFileList() override;

    const OrvexImage& image() const { return *image_; }
    int level() const { return level_; }
    // The file's reduced levels, unless external overviews are being built.
    int overviewCount() const { return levelsShown_ ? int(overviews_.size()) : 0; }
    OrvexDataset* overview(int i) const {
        return i >= 0 && i < overviewCount() ? overviews_[size_t(i)].get() : nullptr;
    }

    // Decodes the window (x0, y0, width, height) of this level into interleaved
    // 8-bit pixels, `lineBytes` apart, band by band within a pixel. Splits the
    // work across GDAL_NUM_THREADS workers, each with a decoder of its own.
    // Reports failures through CPLError and returns CE_Failure.
    CPLErr decodeWindow(int x0, int y0, int width, int height, uint8_t* out, size_t lineBytes,
                        GDALProgressFunc progress, void* progressData);

protected:
    CPLErr IBuildOverviews(const char* resampling, int overviews, const int* levels, int bandCount,
                           const int* bands, GDALProgressFunc progress, void* progressData,
                           CSLConstList options) override;
    CPLErr IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void* data,
                     int bufXSize, int bufYSize, GDALDataType bufType, int bandCount,
                     int* bandMap, GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace,
                     GDALRasterIOExtraArg* extra) override;

private:
    friend class OrvexRasterBand;
    OrvexDataset(std::shared_ptr<OrvexImage> image, int level, OrvexDataset* parent);

    void describeFormat();
    // Whether a read is served by decoding the window at once (full
    // resolution of this level, more than one tile) rather than by blocks.
    bool decodesWhole(int xOff, int yOff, int xSize, int ySize, int bufXSize, int bufYSize) const;
    CPLErr readDirect(int xOff, int yOff, int xSize, int ySize, void* data, GDALDataType bufType,
                      int bandCount, const int* bandMap, GSpacing pixelSpace, GSpacing lineSpace,
                      GSpacing bandSpace, GDALRasterIOExtraArg* extra);
    using PieceWork = std::function<void(Vantor::OrvexNavigator&, int)>;
    // Runs work(navigator, k) for k = 0 .. count - 1 on up to `workers`
    // threads, each with a decoder of its own; progress and interrupt are
    // handled on the calling thread. Failures become one CPLError.
    CPLErr runParallel(int count, int workers, const PieceWork& work, GDALProgressFunc progress,
                       void* progressData);
    // Decodes the tiles of a window that the block cache lacks, in parallel,
    // and stores them for every band.
    CPLErr prefetchTiles(int xOff, int yOff, int xSize, int ySize, GDALProgressFunc progress,
                         void* progressData);
    // Puts a decoded tile (interleaved, width x height) into the cache of
    // every band that lacks it.
    void storeTile(int tileX, int tileY, const uint8_t* pixels, int width, int height);
    // One band of a decoded tile into a block buffer (zero beyond the tile).
    void copyBand(const uint8_t* pixels, int width, int height, int band, GByte* block) const;
    // The decoder of worker `i`, made on first use and kept for later reads.
    Vantor::OrvexNavigator& navigator(size_t i);
    // Decodes one window with one decoder; throws the library's exceptions.
    void decodeWith(Vantor::OrvexNavigator& nav, int x0, int y0, int width, int height,
                    uint8_t* out, size_t lineBytes);

    std::shared_ptr<OrvexImage> image_;
    int level_ = 0;
    OrvexDataset* parent_ = nullptr;
    std::vector<std::unique_ptr<OrvexDataset>> overviews_;
    bool levelsShown_ = true;
    std::vector<std::unique_ptr<Vantor::OrvexNavigator>> navigators_;
    bool haveTransform_ = false;
    double transform_[6] = {0, 1, 0, 0, 0, 1};
    OGRSpatialReference srs_;
    bool haveSrs_ = false;
    // Metadata derived from the file, kept apart from what PAM stores in
    // .aux.xml so that saving PAM never copies it there.
    GDALMultiDomainMetadata formatMetadata_;
    CPLStringList merged_;
    std::string worldFile_;
};

class OrvexRasterBand final : public GDALPamRasterBand {
public:
    OrvexRasterBand(OrvexDataset* dataset, int band);

    CPLErr IReadBlock(int blockX, int blockY, void* data) override;
    GDALColorInterp GetColorInterpretation() override;
    GDALColorTable* GetColorTable() override;
    double GetNoDataValue(int* success = nullptr) override;
    int GetOverviewCount() override;
    GDALRasterBand* GetOverview(int i) override;

protected:
    CPLErr IRasterIO(GDALRWFlag rw, int xOff, int yOff, int xSize, int ySize, void* data,
                     int bufXSize, int bufYSize, GDALDataType bufType, GSpacing pixelSpace,
                     GSpacing lineSpace, GDALRasterIOExtraArg* extra) override;

private:
    OrvexDataset* orvex() const { return static_cast<OrvexDataset*>(poDS); }
    std::unique_ptr<GDALColorTable> colorTable_;
};

// Writes an Orvex file from any 8-bit GDAL dataset (the driver's CreateCopy).
GDALDataset* createCopy(const char* path, GDALDataset* source, int strict, char** options,
                        GDALProgressFunc progress, void* progressData);

// The option list the driver announces for CreateCopy.
const char* creationOptionList();

}  // namespace orvex_gdal
