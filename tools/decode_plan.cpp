// Choosing what `orvex decode` produces: scale, view, pixels and georeference.
#include "tools/decode_plan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/orvex_decoder.h"
#include "file/orvex_navigator.h"

namespace orvex::tool {

namespace {

// Turns the options of a decode into a DecodePlan: scale, pixel rectangle, output pixel format and
// georeference. The text parsers serve the command line and throw std::invalid_argument naming the
// option. planDecode then takes one of two paths, a world rectangle fitted by OrvexNavigator or a
// scale with an optional region, and both end in the same size limit and colour checks. The
// georeference is computed last, because it depends on the chosen scale and view.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // Empty pieces are kept, so "1,,3" gives three parts and an empty text gives one. The
        // callers' count checks and number parsers rely on this to refuse missing values.
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

bool parseInt(const std::string& s, int32_t& out) {
    const char* b = s.data();
    const char* e = b + s.size();
    while (b < e && *b == ' ') ++b;
    // from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand.
    if (b < e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    // The whole text has to be used up, so "12a" and "1.5" fail, as do an empty text and a number
    // too large for 32 bits.
    return r.ec == std::errc() && r.ptr == e && b != e;
}

bool parseDouble(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // strtod also reads "inf" and "nan" and turns 1e999 into infinity; the isfinite test refuses
    // these, so later comparisons work on ordinary numbers.
    return end == s.c_str() + s.size() && std::isfinite(out);
}

}  // namespace

std::array<int32_t, 4> parseIntegers4(const std::string& text, const char* option) {
    auto parts = split(text, ',');
    std::array<int32_t, 4> v{};
    if (parts.size() != 4)
        throw std::invalid_argument(std::string(option) + " expects four integers separated by commas, got '" + text + "'");
    for (size_t i = 0; i < 4; ++i)
        if (!parseInt(parts[i], v[i]))
            throw std::invalid_argument(std::string(option) + ": '" + parts[i] + "' is not an integer");
    return v;
}

std::array<double, 4> parseNumbers4(const std::string& text, const char* option) {
    auto parts = split(text, ',');
    std::array<double, 4> v{};
    if (parts.size() != 4)
        throw std::invalid_argument(std::string(option) + " expects four numbers separated by commas, got '" + text + "'");
    for (size_t i = 0; i < 4; ++i)
        if (!parseDouble(parts[i], v[i]))
            throw std::invalid_argument(std::string(option) + ": '" + parts[i] + "' is not a finite number");
    return v;
}

std::array<int32_t, 2> parseSize(const std::string& text, const char* option) {
    auto parts = split(text, 'x');
    // A capital X is tried only when the small one did not give two parts: "800X600" is a single
    // part at first and then splits into 800 and 600.
    if (parts.size() != 2) parts = split(text, 'X');
    std::array<int32_t, 2> v{};
    if (parts.size() != 2 || !parseInt(parts[0], v[0]) || !parseInt(parts[1], v[1]) || v[0] < 1 ||
        v[1] < 1)
        throw std::invalid_argument(std::string(option) + " expects WIDTHxHEIGHT with two positive integers, got '" + text + "'");
    return v;
}

orvex::io::GeoReference viewGeoReference(const Vantor::OrvexFile& file, int32_t scale,
                                         const Vantor::Rectangle& view) {
    orvex::io::GeoReference geo;
    // The default georeference is returned untouched when the file has none.
    if (!file.georeferenced()) return geo;
    // Pixel i at the scale covers full-resolution pixels [i f, (i + 1) f): its
    // centre is full-resolution pixel centre (i + 0.5) f - 0.5.
    const double f = std::ldexp(1.0, scale);
    // With scale 1, f is 2 and column 0 gives u0 = 0.5, midway between full-resolution pixels 0
    // and 1. With scale -1, f is 0.5 and u0 is -0.25, inside the first pixel but left of its
    // centre.
    const double u0 = (double(view.x0) + 0.5) * f - 0.5;
    const double v0 = (double(view.y0) + 0.5) * f - 0.5;
    geo.valid = true;
    // The origin is the centre of the upper-left pixel, moved along the file's own axes. With ulX
    // 1000, resX 10 and no rotation, u0 = 0.5 gives 1005. World Y falls as rows go down, hence the
    // minus before resY.
    geo.ulX = file.ulX() + file.resX() * u0 + file.yRotation() * v0;
    geo.ulY = file.ulY() + file.xRotation() * u0 - file.resY() * v0;
    geo.resX = file.resX() * f;
    geo.resY = file.resY() * f;
    geo.xRotation = file.xRotation() * f;
    geo.yRotation = file.yRotation() * f;
    // Codes stored with a type other than an integer are not usable numbers
    // and are left out.
    const auto code = [&](const char* key) -> int {
        // A missing key gives 0, which neither the EPSG test nor the unit switch below accepts, so
        // absent and unusable codes end the same way.
        const Vantor::MetadataElement& e = file.metadata().get(key);
        if (e.isEmpty()) return 0;
        try {
            return int(e.value(0, 0).asFloat());
        } catch (...) {
            return 0;
        }
    };
    const int epsg = code("GEO::ProjectedCSTypeGeoKey");
    if (epsg > 0 && epsg < 32767) geo.epsg = epsg;
    switch (code("IMAGE::HORIZONTAL_UNITS")) {  // EPSG unit codes
        case 9001: geo.unit = orvex::io::HorizontalUnit::Metre; break;
        case 9002: geo.unit = orvex::io::HorizontalUnit::Foot; break;
        case 9102: geo.unit = orvex::io::HorizontalUnit::Degree; break;
        default: break;
    }
    return geo;
}

DecodePlan planDecode(const Vantor::OrvexFile& file, const DecodeOptions& options) {
    using namespace Vantor;
    const std::string& path = file.fileSpec().pathString();
    DecodePlan plan;
    if (options.world) {
        if (!options.size) throw std::invalid_argument("--world needs --size WIDTHxHEIGHT");
        if (options.region) throw std::invalid_argument("--world and --region cannot be combined");
        const auto& w = *options.world;
        // The negated form refuses equal edges too, since a rectangle without width or height
        // cannot be fitted to a size.
        if (!(w[2] > w[0]) || !(w[3] > w[1]))
            throw std::invalid_argument("--world expects MINX,MINY,MAXX,MAXY with MINX < MAXX and MINY < MAXY");
        OrvexNavigator navigator(file);
        // World Y grows upwards, so the upper-left corner is MINX with MAXY and the lower-right is
        // MAXX with MINY.
        const RectangleD rect = RectangleD::world(PointD(w[0], w[3], 0), PointD(w[2], w[1], 0));
        const auto& s = *options.size;
        if (!navigator.setView(rect, Dimension(s[0], s[1]), false))
            throw Exception("Error: the world rectangle does not fit " + std::to_string(s[0]) + "x" +
                            std::to_string(s[1]) + " pixels even at the coarsest level of " + path + ".");
        // Scale and region are the navigator's answer to setView, so they are valid only after it
        // has succeeded.
        plan.scale = navigator.scale();
        plan.view = navigator.region();
    } else {
        if (options.size) throw std::invalid_argument("--size is only used with --world");
        plan.scale = options.scale;
        // Both bounds are tested before imageSizeAtScale is asked for the size at that scale.
        // Negative scales enlarge and are limited by kMinScale instead of by the file.
        if (plan.scale > file.numLevels())
            throw Exception("Error: " + path + " has " + std::to_string(file.numLevels()) +
                            " levels; scale " + std::to_string(plan.scale) + " is beyond the coarsest.");
        if (plan.scale < OrvexNavigator::kMinScale)
            throw std::invalid_argument("--scale must be at least " + std::to_string(OrvexNavigator::kMinScale));
        const Dimension size = imageSizeAtScale(file.width(), file.height(), plan.scale, path);
        if (options.region) {
            const auto& r = *options.region;
            // The corners are inclusive, so X0 equal to X1 is a valid region one pixel wide.
            if (r[2] < r[0] || r[3] < r[1])
                throw std::invalid_argument("--region expects X0,Y0,X1,Y1 with X0 <= X1 and Y0 <= Y1");
            // Deliberately not clipped to the image size: the view keeps the requested extent, and
            // with it the output dimensions.
            plan.view = Rectangle(r[0], r[1], r[2], r[3]);
        } else {
            plan.view = Rectangle(0, 0, size.width() - 1, size.height() - 1);
        }
    }
    // Widened before subtracting because the corners can span the whole 32-bit range: from
    // -2147483648 to 2147483647 is 4294967296 columns. The added 1 accounts for the inclusive
    // edges.
    const int64_t outW = int64_t(plan.view.x1) - plan.view.x0 + 1;
    const int64_t outH = int64_t(plan.view.y1) - plan.view.y0 + 1;
    // Applies to both paths and comes before any decoding, so an oversized request fails early.
    if (outW > decodeLimits().maxWidth || outH > decodeLimits().maxHeight)
        throw Exception("Error: the requested output of " + std::to_string(outW) + " x " +
                        std::to_string(outH) + " pixels from " + path +
                        " exceeds the largest image this tool writes (" +
                        std::to_string(decodeLimits().maxWidth) + " x " +
                        std::to_string(decodeLimits().maxHeight) + ").");

    // Colour images become RGB; single-band images stay in their own colour
    // space, written as grey.
    const OrvexDecoder probe(file);
    // The decoder is built here just to learn which colour space and how many bands it would
    // deliver; no pixels are decoded.
    const ImageBufferInfo& planes = probe.outputDescription();
    const int32_t space = planes.colorSpace();
    // The colour space is tested before the band count, so four-band CMYK and YIQK files also end
    // as three RGB bands instead of being refused below.
    if (space == ColorSpace::YIQ || space == ColorSpace::YIQK || space == ColorSpace::RGB ||
        space == ColorSpace::CMYK) {
        plan.bands = 3;
        plan.pixels = ImageBufferInfo(Layout::BIP, ColorSpace::RGB, 3, SampleType::Uint8);
    } else if (planes.numBands() == 1) {
        plan.bands = 1;
        plan.pixels = ImageBufferInfo(Layout::BIP, space, 1, SampleType::Uint8);
    } else {
        throw Exception("Error: " + path + " holds " + std::to_string(planes.numBands()) +
                        " bands of colour space " + colorSpaceName(space) +
                        "; orvex decode writes grey or RGB images only.");
    }
    plan.geo = viewGeoReference(file, plan.scale, plan.view);
    return plan;
}

}  // namespace orvex::tool
