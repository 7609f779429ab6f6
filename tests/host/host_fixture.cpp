// Fixtures for the plug-in's tests: encoded files, reference pictures, frame buffers.
#include "tests/host/host_fixture.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "buffer/image_buffer.h"
#include "buffer/image_buffer_info.h"
#include "encoder/orvex_writer.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "platform/standin.h"

namespace host_test {

// Makes synthetic test pictures, encodes them as Orvex files, works out what a draw of such a file
// should show, and compares pictures pixel by pixel. A picture goes from testPattern through
// writeOrvex into a file, which decodeView opens afresh to choose a view and decode it to three
// channels. decodedView hands that view out as it is, while expectedPaint stretches it to the
// device size. framebufferArea brings a device's pixels into the same three-channel form, so that
// compare can match the two. The file must be written before a view of it is decoded.
Picture testPattern(int width, int height, int channels) {
    Picture p{width, height, channels, std::vector<uint8_t>(size_t(width) * size_t(height) * size_t(channels))};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p.pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * size_t(channels);
            // The disc sits a third of the way across and halfway down, with a quarter of the
            // height as radius: at 120 x 80, centre (40, 40) and radius 20.
            const bool disc = (x - width / 3) * (x - width / 3) + (y - height / 2) * (y - height / 2) <
                              (height / 4) * (height / 4);
            // The divisor is at least 1, so a picture one pixel wide does not divide by zero. At
            // width 101, x = 100 gives 255.
            const int base = (255 * x) / std::max(1, width - 1);
            for (int c = 0; c < channels; ++c) {
                int v = c == 0 ? base : c == 1 ? (255 * y) / std::max(1, height - 1) : 255 - base / 2;
                if (disc) v = 255 - v;
                // Halves the 16 x 16 blocks whose column and row numbers add up to a multiple of
                // 5, which gives diagonal rows of hard edges.
                if ((x / 16 + y / 16) % 5 == 0) v = v / 2;
                px[c] = uint8_t(v);
            }
        }
    return p;
}

void writeOrvex(const std::filesystem::path& path, const Picture& picture, int levels,
                std::optional<FixtureGeo> geo) {
    Vantor::EncodeOptions options;
    options.levels = levels;
    options.binWidth = 0.5f;
    options.blockSize = 64;
    Vantor::OrvexWriter writer(options);
    if (geo) {
        Vantor::WriterGeoreference g;
        g.ulX = geo->ulX;
        g.ulY = geo->ulY;
        g.resX = geo->resX;
        g.resY = geo->resY;
        writer.setGeoreference(g);
    }
    Vantor::EncodeSource source;
    // Only a pointer is stored, so the picture must outlive the write.
    source.pixels = picture.pixels.data();
    source.width = picture.width;
    source.height = picture.height;
    source.bands = picture.channels;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    writer.write(source, out);
    // Closing flushes the last bytes, so the check comes after it; a failure left to the
    // destructor would go unnoticed.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// The view a draw of r onto a w x h device decodes, as RGB, with its scale.
Picture decodeView(const std::filesystem::path& path, const ImageRect& r, int w, int h, int* scale) {
    const Vantor::OrvexFile file{Vantor::FileSpecification(path.string())};
    Vantor::OrvexNavigator navigator(file);

    // The world rectangle: corner 0 from (left, bottom), corner 1 from (right, top).
    Vantor::PointD c0, c1;
    if (file.georeferenced()) {
        // The file's upper-left point is a pixel centre; half a pixel outward gives the corner.
        // With ulX 500000 and resX 2, ox is 499999.
        const double ox = file.ulX() - 0.5 * file.resX(), oy = file.ulY() + 0.5 * file.resY();
        // World y falls as rows grow, hence the negated resolution. For a whole 90 x 60 image with
        // its corner at (1000, 2060), c0 is that corner and c1 is (1090, 2000).
        c0 = Vantor::PointD(r.left * file.resX() + ox, r.bottom * -file.resY() + oy, 0);
        c1 = Vantor::PointD(r.right * file.resX() + ox, r.top * -file.resY() + oy, 0);
    } else {
        // The casts cut fractions toward zero; the georeferenced branch keeps them.
        c0 = navigator.pixelToWorld(Vantor::Point(int32_t(r.left), int32_t(r.bottom), 0));
        c1 = navigator.pixelToWorld(Vantor::Point(int32_t(r.right), int32_t(r.top), 0));
    }
    // Twice the device, capped at 1e8 samples, never below the coarsest level.
    int cw = file.width(), ch = file.height();
    // Each halving rounds up: 101 x 67 with three levels becomes 51 x 34, 26 x 17, then 13 x 9.
    for (int i = 0; i < file.numLevels(); ++i) cw = (cw + 1) / 2, ch = (ch + 1) / 2;
    Vantor::Dimension output(cw, ch);
    if (!(w < cw && h < ch)) {
        // Samples count bands too. A 10000 x 5000 device with three bands gives v = 6 and f of
        // about 0.408, so 8164 x 4082 pixels, just under 1e8 samples. The product starts with a
        // double, so it cannot overflow an int.
        const double v = 4.0 * w * h * 1e-8 * file.numBands();
        const double f = v > 1.0 ? std::sqrt(1.0 / v) : 1.0;
        output = Vantor::Dimension(int32_t(2.0 * w * f), int32_t(2.0 * h * f));
    }
    if (!navigator.setView(Vantor::RectangleD::world(c0, c1), output, false))
        throw std::runtime_error("the view does not fit");
    // The scale is known only once setView has chosen the view.
    if (scale) *scale = navigator.scale();

    const bool grey = file.colorScheme().colorSpace == Vantor::ColorSpace::Grayscale;
    Vantor::ImageBufferInfo info(Vantor::Layout::BIP, grey ? Vantor::ColorSpace::Grayscale : Vantor::ColorSpace::RGB,
                                 grey ? 1 : 3, Vantor::SampleType::Uint8);
    Vantor::ImageBuffer buffer(info);
    buffer.setFillPixel(file.noDataPixel());
    navigator.decode(buffer);
    // The picture takes the size of the region the navigator settled on, which can differ from the
    // requested output.
    const Vantor::Rectangle& view = navigator.region();
    Picture out{view.width(), view.height(), 3, std::vector<uint8_t>(size_t(view.area()) * 3)};
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const uint8_t* s = buffer.pixelAddress(Vantor::Point(x, y, 0));
            uint8_t* d = out.pixels.data() + (size_t(y) * size_t(out.width) + size_t(x)) * 3;
            // Grey is repeated in three channels so that it compares directly with a frame buffer.
            for (int c = 0; c < 3; ++c) d[c] = grey ? s[0] : s[c];
        }
    return out;
}

}  // namespace

Picture decodedView(const std::filesystem::path& path, const ImageRect& r, int w, int h) {
    return decodeView(path, r, w, h, nullptr);
}

Picture expectedPaint(const std::filesystem::path& path, const ImageRect& r, int w, int h, int* scale) {
    const Picture view = decodeView(path, r, w, h, scale);
    Picture out{w, h, 3, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
    for (int j = 0; j < h; ++j) {
        const int sy = int(tvcore::nearestStretchSource(j, view.height, h, false));
        for (int i = 0; i < w; ++i) {
            const int sx = int(tvcore::nearestStretchSource(i, view.width, w, true));
            const uint8_t* s = view.at(sx, sy);
            uint8_t* d = out.pixels.data() + (size_t(j) * size_t(w) + size_t(i)) * 3;
            for (int c = 0; c < 3; ++c) d[c] = s[c];
        }
    }
    return out;
}

Picture framebufferArea(HDC hdc, int x, int y, int w, int h) {
    const tvcore::Framebuffer fb = tvcore::readFramebuffer(hdc);
    Picture out{w, h, 3, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            for (int c = 0; c < 3; ++c)
                out.pixels[(size_t(j) * size_t(w) + size_t(i)) * 3 + size_t(c)] =
                    fb.rgb[((size_t(y + j)) * size_t(fb.width) + size_t(x + i)) * 3 + size_t(c)];
    return out;
}

Difference compare(const Picture& expected, const Picture& actual) {
    Difference d;
    if (expected.width != actual.width || expected.height != actual.height ||
        expected.channels != actual.channels) {
        // A count of -1 can't pass for equality, and returning here keeps the loop from reading
        // past the smaller picture.
        d.count = -1;
        d.first = "sizes differ";
        return d;
    }
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x) {
            const uint8_t* e = expected.at(x, y);
            const uint8_t* a = actual.at(x, y);
            bool same = true;
            for (int c = 0; c < expected.channels; ++c) same = same && e[c] == a[c];
            if (same) continue;
            // The count is tested before it grows, so only the first differing pixel in row order
            // is described.
            if (d.count++ == 0) {
                std::ostringstream s;
                s << "pixel (" << x << ", " << y << "): expected";
                for (int c = 0; c < expected.channels; ++c) s << " " << int(e[c]);
                s << ", got";
                for (int c = 0; c < expected.channels; ++c) s << " " << int(a[c]);
                d.first = s.str();
            }
        }
    return d;
}

}  // namespace host_test
