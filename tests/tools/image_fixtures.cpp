// Fixture images for the image I/O tests, written with the codec libraries.
#include "tests/tools/image_fixtures.h"

#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvex_test {

namespace fs = std::filesystem;

// Supplies one deterministic pixel pattern and writes it through libtiff, libgeotiff, libpng and
// libjpeg in layouts chosen by the caller. Since patternSample depends only on position and band,
// a test can work out the expected value of a pixel without keeping the image. Its sum wraps to
// eight bits: (2, 3) in band 1 gives 14 + 39 + 71 + 1 = 125. 16-bit files hold that value times
// 257, which fills both bytes with it.
uint8_t patternSample(int32_t x, int32_t y, int32_t band) {
    return uint8_t((x * 7 + y * 13 + band * 71 + (x * y) % 5) & 0xFF);
}

orvex::io::RasterImage patternImage(int32_t width, int32_t height, int32_t bands) {
    orvex::io::RasterImage image;
    image.width = width;
    image.height = height;
    image.bands = bands;
    // A band count other than 1 or 3 is labelled CMYK, so 2 bands would be too.
    image.colorModel = bands == 1   ? orvex::io::ColorModel::Grey
                       : bands == 3 ? orvex::io::ColorModel::RGB
                                    : orvex::io::ColorModel::CMYK;
    image.pixels.resize(size_t(width) * height * bands);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t b = 0; b < bands; ++b) image.row(y)[size_t(x) * bands + b] = patternSample(x, y, b);
    return image;
}

// Directory iteration has no fixed order, so the names are sorted to let tests compare the list
// directly.
std::vector<std::string> listFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void writeTiffFixture(const fs::path& path, int32_t width, int32_t height, const TiffLayout& layout) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Compression is set before the JPEG tags below, because libtiff knows those tags only once
    // the JPEG codec is selected.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    // YCbCr JPEG: libtiff takes RGB rows and converts them.
    const bool jpegYCbCr = layout.compression == COMPRESSION_JPEG && layout.photometric == PHOTOMETRIC_YCBCR;
    if (jpegYCbCr) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    }
    // Counts the samples the photometric itself explains; a palette index counts as one. Whatever
    // layout.samples has beyond that must be declared as extra samples: RGB with 4 samples leaves
    // one, marked as unassociated alpha.
    int colour = layout.photometric == PHOTOMETRIC_RGB || jpegYCbCr ? 3 : layout.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
    if (layout.samples > colour) {
        std::vector<uint16_t> extra(size_t(layout.samples - colour), EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(extra.size()), extra.data());
    }
    if (layout.photometric == PHOTOMETRIC_PALETTE) {
        // libtiff takes 1 << bits entries from each table, so these 256-entry tables go with 8-bit
        // palette images.
        std::vector<uint16_t> r(256), g(256), b(256);
        for (int i = 0; i < 256; ++i) {
            // Multiplying by 257 stretches 0 ... 255 over the full 16-bit range of the colour map:
            // 255 * 257 = 65535.
            r[size_t(i)] = uint16_t(i * 257);
            g[size_t(i)] = uint16_t((255 - i) * 257);
            b[size_t(i)] = uint16_t((i / 2) * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    const int bytesPerSample = layout.bits / 8;
    const int perPixel = layout.separate ? 1 : layout.samples;
    const int planes = layout.separate ? layout.samples : 1;
    // Fills buf with the w x h pixels starting at (x0, y0). With separate planes a pixel has one
    // sample and plane picks the band; otherwise all samples lie side by side and plane is
    // ignored.
    auto fill = [&](std::vector<uint8_t>& buf, int32_t x0, int32_t y0, int32_t w, int32_t h, int plane) {
        buf.assign(size_t(w) * h * perPixel * bytesPerSample, 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int k = 0; k < perPixel; ++k) {
                    int32_t px = x0 + x, py = y0 + y;
                    // Tiles are stored whole even where they reach past the image. At width 37 the
                    // tile at x = 32 has 5 real columns, and the other 11 keep the zeros from
                    // assign.
                    if (px >= width || py >= height) continue;
                    uint8_t v = patternSample(px, py, layout.separate ? plane : k);
                    // Counts samples, not bytes, which is why the 16-bit branch doubles it. In a
                    // 16-wide RGB tile, pixel (2, 1) starts at (16 + 2) * 3 = 54.
                    size_t i = (size_t(y) * w + x) * perPixel + k;
                    if (bytesPerSample == 1) {
                        buf[i] = v;
                    } else {
                        // Both bytes are equal, 125 becoming 0x7D7D, so the machine's byte order
                        // makes no difference.
                        uint16_t w16 = uint16_t(v * 257);
                        std::memcpy(&buf[2 * i], &w16, 2);
                    }
                }
    };
    std::vector<uint8_t> buf;
    if (layout.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
        for (int p = 0; p < planes; ++p)
            for (int32_t y = 0; y < height; y += 16)
                for (int32_t x = 0; x < width; x += 16) {
                    fill(buf, x, y, 16, 16, p);
                    TIFFWriteTile(tif, buf.data(), uint32_t(x), uint32_t(y), 0, uint16_t(p));
                }
    } else {
        const int32_t rps = jpegYCbCr ? 16 : 5;  // JPEG strips hold whole MCU rows
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(rps));
        for (int p = 0; p < planes; ++p)
            for (int32_t y = 0; y < height; y += rps) {
                // The last strip may be shorter: 21 rows in strips of 5 leave one row for the
                // fifth.
                int32_t rows = std::min(rps, height - y);
                fill(buf, 0, y, width, rows, p);
                // With separate planes each band has its own run of strips. If a band takes 5
                // strips, row 0 of plane 1 is strip 5.
                tstrip_t s = TIFFComputeStrip(tif, uint32_t(y), uint16_t(p));
                TIFFWriteEncodedStrip(tif, s, buf.data(), tmsize_t(buf.size()));
            }
    }
    // Closing also writes the directory with all the tags, without which the file cannot be read.
    TIFFClose(tif);
}

void writeGeoTiffFixture(const fs::path& path, double sx, double sy, double i, double j, double x, double y,
                         bool pixelIsPoint, int projectedEpsg) {
    // Registers the GeoTIFF tags with libtiff; without this TIFFSetField would reject the pixel
    // scale and tie point below.
    XTIFFInitialize();
    TIFF* tif = XTIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot create " + path.string());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3u);
    double scale[3] = {sx, sy, 0};
    double tie[6] = {i, j, 0, x, y, 0};
    TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
    TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
    GTIF* gt = GTIFNew(tif);
    GTIFKeySet(gt, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
    GTIFKeySet(gt, GTRasterTypeGeoKey, TYPE_SHORT, 1, pixelIsPoint ? RasterPixelIsPoint : RasterPixelIsArea);
    if (projectedEpsg) GTIFKeySet(gt, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, projectedEpsg);
    // Setting keys only changes them in memory. This call turns them into TIFF tags, so it has to
    // come before the file is closed.
    GTIFWriteKeys(gt);
    GTIFFree(gt);
    // One strip holds the whole 4 x 3 image, all zero; only the tags matter here.
    uint8_t rows[12] = {};
    TIFFWriteEncodedStrip(tif, 0, rows, 12);
    XTIFFClose(tif);
}

void writePngFixture(const fs::path& path, int32_t width, int32_t height, int colorType, int bitDepth,
                     bool interlaced) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, uint32_t(width), uint32_t(height), bitDepth, colorType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        for (int i = 0; i < 256; ++i) palette[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
        // Only as many entries are written as the depth can index: 16 of the 256 at 4 bits.
        png_set_PLTE(png, info, palette, 1 << bitDepth);
    }
    png_write_info(png, info);
    // The palette type has the colour bit set as well, so it is excluded by name: its pixels are
    // single indices.
    const int colour = (colorType & PNG_COLOR_MASK_COLOR) && colorType != PNG_COLOR_TYPE_PALETTE ? 3 : 1;
    const bool alpha = colorType & PNG_COLOR_MASK_ALPHA;
    const int channels = colour + (alpha ? 1 : 0);
    const int maxValue = (1 << bitDepth) - 1;
    // Samples unpacked to one value each, then packed to the depth.
    std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        std::vector<uint32_t> values;
        for (int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < colour; ++c) {
                uint32_t v = patternSample(x, y, c);
                // Shallow samples and palette indices keep their low bits instead of being scaled
                // down: 125 at depth 2 is stored as 125 & 3 = 1.
                if (colorType == PNG_COLOR_TYPE_PALETTE || bitDepth < 8) v &= uint32_t(maxValue);
                if (bitDepth == 16) v = v * 257;
                values.push_back(v);
            }
            if (alpha) values.push_back(uint32_t(bitDepth == 16 ? (255 - x % 256) * 257 : 255 - x % 256));
        }
        std::vector<uint8_t>& row = rows[size_t(y)];
        // Rows are padded to whole bytes: 19 grey pixels at 2 bits are 38 bits and take 5 bytes.
        row.assign((size_t(width) * channels * bitDepth + 7) / 8, 0);
        for (size_t i = 0; i < values.size(); ++i) {
            if (bitDepth == 16) {
                // PNG stores 16-bit samples with the high byte first.
                row[2 * i] = uint8_t(values[i] >> 8);
                row[2 * i + 1] = uint8_t(values[i]);
            } else if (bitDepth == 8) {
                row[i] = uint8_t(values[i]);
            } else {
                // The leftmost sample goes into the highest bits. At depth 2, sample 5 starts at
                // bit 10, so it lands in byte 1 shifted left by 8 - 2 - 2 = 4.
                size_t bit = i * size_t(bitDepth);
                row[bit / 8] |= uint8_t(values[i] << (8 - bitDepth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    // Takes the whole image at once, because an interlaced file passes over the rows several
    // times.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

void writeJpegFixture(const fs::path& path, int32_t width, int32_t height, int components, int quality) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path.string());
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error handler is set first, as jpeg_create_compress already needs it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    // Quality and sampling factors are set after jpeg_set_defaults, which would overwrite both.
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Full-resolution chroma: the pattern's fine detail survives.
    for (int c = 0; c < cinfo.num_components; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    orvex::io::RasterImage image = patternImage(width, height, components);
    if (components == 4)
        for (uint8_t& v : image.pixels) v = uint8_t(255 - v);
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image.row(int32_t(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Finishing flushes the last buffered bytes to f, so it must come before fclose.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

}  // namespace orvex_test
