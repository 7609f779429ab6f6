// The driver in-process: every read path against the library's own decode,
// CreateCopy into /vsimem/, refused files and interrupted reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffer/image_buffer.h"
#include "cpl_conv.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "gdal/vsi_stream_source.h"
#include "gdal_priv.h"

// Checks the GDAL driver by writing files to /vsimem/ through its own CreateCopy and reading them
// back. libraryDecode gives reference pixels straight from the library, and the first test
// compares them with what RasterIO, ReadBlock and the overviews return. The other two tests cover
// a read stopped by its progress callback and damaged copies of a file. The global environment has
// to register the drivers before a test looks one up by name. GDAL_NUM_THREADS is a process-wide
// option, so the tests that set it put it back to null at their end.
extern "C" void GDALRegister_Orvex();

namespace {

// SetUp runs once before the first test and TearDown once after the last. Datasets must be closed
// before the driver manager goes, which holds because each test keeps its own in local holders.
struct GdalSession : ::testing::Environment {
    void SetUp() override {
        GDALAllRegister();
        GDALRegister_Orvex();
    }
    void TearDown() override { GDALDestroyDriverManager(); }
};
// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment and deletes it, so nothing here may delete it.
const auto* const kSession = ::testing::AddGlobalTestEnvironment(new GdalSession);

using DatasetPtr = std::unique_ptr<GDALDataset, void (*)(GDALDataset*)>;
// Ties a dataset to GDALClose. A null from a failed Open gives an empty pointer, for which the
// deleter is not called, so callers can simply test the result.
DatasetPtr holder(GDALDataset* ds) {
    return DatasetPtr(ds, [](GDALDataset* d) { GDALClose(d); });
}

// An RGB (or grey) source with gradients and texture, written to /vsimem/.
std::string writeFixture(const std::string& path, int width, int height, int bands, const char* ratio) {
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr src = holder(mem->Create("", width, height, bands, GDT_Byte, nullptr));
    std::vector<uint8_t> plane(size_t(width) * height);
    for (int b = 0; b < bands; ++b) {
        // The band number scales the x gradient, so swapped bands show up: at x = 2, y = 1 the
        // texture term is (27 % 11) * 3 = 15, and the three bands get 19, 21 and 23.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                plane[size_t(y) * width + x] = uint8_t((x * (b + 1) + y * 2 + ((x * 7 + y * 13) % 11) * 3) & 255);
        EXPECT_EQ(src->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, width, height, plane.data(), width,
                                                     height, GDT_Byte, 0, 0, nullptr),
                  CE_None);
    }
    GDALDriver* orvex = GetGDALDriverManager()->GetDriverByName("Orvex");
    CPLStringList options;
    options.SetNameValue("RATIO", ratio);
    // Declared after src, so on return the copy is closed first and its source second, and callers
    // open the path only once the file is complete.
    DatasetPtr out = holder(orvex->CreateCopy(path.c_str(), src.get(), FALSE, options.List(), nullptr, nullptr));
    EXPECT_TRUE(out) << CPLGetLastErrorMsg();
    return path;
}

// The library's decode of the whole image at a scale, interleaved.
std::vector<uint8_t> libraryDecode(const std::string& path, int scale, int& width, int& height, int& bands) {
    // The path lies in /vsimem/, which only GDAL's file functions can see, so the library needs
    // the VSI stream source to open it.
    Vantor::OrvexFile file(
        Vantor::FileSpecification(path, std::make_shared<orvex_gdal::VsiStreamSource>()));
    width = file.width();
    height = file.height();
    // Sizes halve rounding up, once per level: 1100 x 700 gives 550 x 350, then 275 x 175, then
    // 138 x 88.
    for (int k = 0; k < scale; ++k) width = (width + 1) / 2, height = (height + 1) / 2;
    bands = file.numBands();
    std::vector<uint8_t> pixels(size_t(width) * height * bands);
    Vantor::ImageBufferInfo info(Vantor::Layout::BIP,
                                 bands == 1 ? Vantor::ColorSpace::Grayscale : Vantor::ColorSpace::RGB, bands,
                                 Vantor::SampleType::Uint8);
    Vantor::ImageBuffer buffer(info, pixels.data());
    Vantor::OrvexNavigator nav(file);
    // The region is given in pixels of the chosen scale, with inclusive corners, hence the - 1.
    nav.setRegion(scale, Vantor::Rectangle(0, 0, width - 1, height - 1));
    nav.decode(buffer);
    return pixels;
}

// The reference is the library's decode of the written file, not the source pixels, so the test
// does not depend on how closely the encoder keeps them.
TEST(OrvexDriver, EveryReadPathGivesTheLibrarysPixels) {
    const std::string path = writeFixture("/vsimem/driver/rgb.orx", 1100, 700, 3, "8");
    int w, h, nb;
    const std::vector<uint8_t> expected = libraryDecode(path, 0, w, h, nb);
    ASSERT_EQ(nb, 3);

    // The dataset is opened anew for each thread count, so blocks cached in the first round cannot
    // answer the reads of the second.
    for (const char* threads : {"1", "3"}) {
        CPLSetConfigOption("GDAL_NUM_THREADS", threads);
        DatasetPtr ds = holder(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
        ASSERT_TRUE(ds);
        // Whole image, interleaved by pixel.
        std::vector<uint8_t> all(expected.size());
        // Spacings are in bytes: 3 from pixel to pixel, 3 * w from line to line and 1 from band to
        // band. The null band map means bands 1 to 3 in order.
        ASSERT_EQ(ds->RasterIO(GF_Read, 0, 0, w, h, all.data(), w, h, GDT_Byte, 3, nullptr, 3, 3 * w, 1, nullptr),
                  CE_None);
        EXPECT_EQ(all, expected) << threads;
        // A window over tile borders into a wider buffer, bands reversed, 16-bit samples.
        const int x0 = 300, y0 = 450, ww = 700, wh = 200, stride = 900;
        // Samples come from 8 bits and stay at or below 255, so 0xFFFF can only be a value the
        // read did not touch.
        std::vector<uint16_t> window(size_t(stride) * wh * 3, 0xFFFF);
        // Slot b of each output pixel receives band 3 - b, which is why the comparison takes index
        // 2 - b of the expected pixel.
        int bandMap[3] = {3, 2, 1};
        ASSERT_EQ(ds->RasterIO(GF_Read, x0, y0, ww, wh, window.data(), ww, wh, GDT_UInt16, 3, bandMap, 6,
                               GSpacing(stride) * 6, 2, nullptr),
                  CE_None);
        for (int y = 0; y < wh; ++y)
            for (int x = 0; x < ww; ++x)
                for (int b = 0; b < 3; ++b)
                    ASSERT_EQ(window[(size_t(y) * stride + x) * 3 + b],
                              expected[(size_t(y0 + y) * w + x0 + x) * 3 + (2 - b)])
                        << x << "," << y;
        EXPECT_EQ(window[(size_t(0) * stride + ww) * 3], 0xFFFF);  // beyond the window untouched
        // Whole bands one at a time, through the band and through the dataset
        // (decoded tiles go to the block cache for the other bands).
        std::vector<uint8_t> plane(size_t(w) * h);
        for (int b : {3, 1}) {
            ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, w, h, plane.data(), w, h, GDT_Byte, 0, 0,
                                                     nullptr),
                      CE_None);
            for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], expected[i * 3 + b - 1]) << b;
        }
        int second = 2;
        ASSERT_EQ(ds->RasterIO(GF_Read, 0, 0, w, h, plane.data(), w, h, GDT_Byte, 1, &second, 1, w, 0, nullptr),
                  CE_None);
        for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], expected[i * 3 + 1]);
        // Block by block, band by band.
        GDALRasterBand* band = ds->GetRasterBand(2);
        int bx, by;
        band->GetBlockSize(&bx, &by);
        std::vector<uint8_t> block(size_t(bx) * by);
        // Blocks at the right and bottom may reach past the image. The buffer still has to hold a
        // whole block, but only pixels inside the image are compared.
        for (int ty = 0; ty * by < h; ++ty)
            for (int tx = 0; tx * bx < w; ++tx) {
                ASSERT_EQ(band->ReadBlock(tx, ty, block.data()), CE_None);
                for (int y = 0; y < by && ty * by + y < h; ++y)
                    for (int x = 0; x < bx && tx * bx + x < w; ++x)
                        ASSERT_EQ(block[size_t(y) * bx + x], expected[(size_t(ty * by + y) * w + tx * bx + x) * 3 + 1]);
            }
    }
    CPLSetConfigOption("GDAL_NUM_THREADS", nullptr);

    // Each overview is the library's decode at that scale.
    DatasetPtr ds = holder(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    GDALRasterBand* first = ds->GetRasterBand(1);
    ASSERT_GT(first->GetOverviewCount(), 0);
    for (int k = 1; k <= first->GetOverviewCount(); ++k) {
        // This call overwrites w and h with the size of level k, which the size checks then use.
        // Overview indices start at 0 while scale 0 is the full image, so level k is overview k -
        // 1.
        const std::vector<uint8_t> level = libraryDecode(path, k, w, h, nb);
        GDALRasterBand* ov = first->GetOverview(k - 1);
        ASSERT_EQ(ov->GetXSize(), w);
        ASSERT_EQ(ov->GetYSize(), h);
        std::vector<uint8_t> got(size_t(w) * h);
        ASSERT_EQ(ov->RasterIO(GF_Read, 0, 0, w, h, got.data(), w, h, GDT_Byte, 0, 0, nullptr), CE_None);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], level[i * 3]) << "level " << k;
    }
    VSIUnlink(path.c_str());
}

// The dataset stays open over both rounds, so the second one starts on a dataset that has already
// been interrupted and read in full.
TEST(OrvexDriver, InterruptedReadFailsAndLeavesTheDatasetUsable) {
    const std::string path = writeFixture("/vsimem/driver/grey.orx", 1500, 1100, 1, "6");
    DatasetPtr ds = holder(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(ds);
    std::vector<uint8_t> pixels(1500 * 1100);
    for (const char* threads : {"1", "4"}) {
        CPLSetConfigOption("GDAL_NUM_THREADS", threads);
        GDALRasterIOExtraArg extra;
        // The macro fills in the version and the defaults, so it must run before the callback is
        // set.
        INIT_RASTERIO_EXTRA_ARG(extra);
        // Returning FALSE asks GDAL to stop; this happens at the first report of 20 percent or
        // more.
        extra.pfnProgress = [](double done, const char*, void*) { return done < 0.2 ? TRUE : FALSE; };
        CPLErrorReset();
        // The quiet handler only suppresses the output. The error number is still recorded and can
        // be read after the handler is popped.
        CPLPushErrorHandler(CPLQuietErrorHandler);
        const CPLErr err = ds->RasterIO(GF_Read, 0, 0, 1500, 1100, pixels.data(), 1500, 1100, GDT_Byte, 1,
                                        nullptr, 1, 1500, 1, &extra);
        CPLPopErrorHandler();
        EXPECT_EQ(err, CE_Failure) << threads;
        EXPECT_EQ(CPLGetLastErrorNo(), CPLE_UserInterrupt) << threads;
        EXPECT_EQ(ds->RasterIO(GF_Read, 0, 0, 1500, 1100, pixels.data(), 1500, 1100, GDT_Byte, 1, nullptr, 1,
                               1500, 1, nullptr),
                  CE_None);
    }
    CPLSetConfigOption("GDAL_NUM_THREADS", nullptr);
    VSIUnlink(path.c_str());
}

TEST(OrvexDriver, DamagedFilesFailWithTheirName) {
    const std::string good = writeFixture("/vsimem/driver/damage.orx", 600, 400, 3, "10");
    vsi_l_offset size = 0;
    // FALSE leaves the memory with the /vsimem/ file, so it must not be freed here; the copy below
    // gives every variant an undamaged start.
    GByte* bytes = VSIGetMemFileBuffer(good.c_str(), &size, FALSE);
    const std::vector<uint8_t> original(bytes, bytes + size);
    // Cuts at every few hundred bytes and overwritten stretches: opening or
    // reading may fail, but only with a message that names the file.
    for (size_t cut = 23; cut < original.size(); cut += original.size() / 37) {
        for (int variant = 0; variant < 2; ++variant) {
            std::vector<uint8_t> damaged = original;
            if (variant == 0) {
                damaged.resize(cut);
            } else {
                // The length stays the same and up to 300 bytes change, fewer near the end. At i =
                // 23 the new byte is 713 mod 256 = 201.
                for (size_t i = cut; i < std::min(cut + 300, damaged.size()); ++i) damaged[i] = uint8_t(i * 31);
            }
            const std::string path = "/vsimem/driver/damaged.orx";
            VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
            VSIFWriteL(damaged.data(), 1, damaged.size(), f);
            VSIFCloseL(f);
            CPLErrorReset();
            CPLPushErrorHandler(CPLQuietErrorHandler);
            DatasetPtr ds = holder(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
            // Starts as a failure so that a refused open goes through the same message check as a
            // failed read.
            CPLErr err = CE_Failure;
            if (ds) {
                std::vector<uint8_t> pixels(600 * 400 * 3);
                err = ds->RasterIO(GF_Read, 0, 0, 600, 400, pixels.data(), 600, 400, GDT_Byte, 3, nullptr, 3,
                                   1800, 1, nullptr);
                if (err == CE_None && ds->GetRasterBand(1)->GetOverviewCount() > 0) {
                    // The buffer made for three full bands is reused, since one band of an
                    // overview needs less room.
                    GDALRasterBand* ov = ds->GetRasterBand(1)->GetOverview(0);
                    err = ov->RasterIO(GF_Read, 0, 0, ov->GetXSize(), ov->GetYSize(), pixels.data(),
                                       ov->GetXSize(), ov->GetYSize(), GDT_Byte, 0, 0, nullptr);
                }
            }
            CPLPopErrorHandler();
            // Damage that still decodes passes as well: the pixels are not compared, only the text
            // of a reported failure.
            if (err != CE_None && CPLGetLastErrorType() == CE_Failure) {
                EXPECT_NE(std::string(CPLGetLastErrorMsg()).find(path), std::string::npos)
                    << cut << ": " << CPLGetLastErrorMsg();
            }
            VSIUnlink(path.c_str());
        }
    }
    VSIUnlink(good.c_str());
}

}  // namespace
