// List-valued options of `orvex encode`.
#include "tools/encode_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace orvex::tool {

namespace {

// Empty pieces are kept: "1,,2" gives three parts, a trailing separator adds an empty last one,
// and empty text gives a single empty part. The result therefore has at least one element, and
// number() is what turns an empty piece into an error.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

double number(const std::string& s, const std::string& option) {
    const char* b = s.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(b, &end);
    // strtod stops at the first character it cannot use, so the test of *end refuses "12abc". It
    // also accepts "inf" and "nan", which only the isfinite test keeps out.
    if (s.empty() || end == b || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw std::invalid_argument(option + ": '" + s + "' is not a number");
    return v;
}

}  // namespace

std::pair<double, double> parseNumberPair(const std::string& text, const std::string& option) {
    const std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 2)
        throw std::invalid_argument(option + " needs two numbers separated by a comma, not '" +
                                    text + "'");
    return {number(parts[0], option), number(parts[1], option)};
}

std::vector<uint8_t> parseNoData(const std::string& text, int32_t bands) {
    std::vector<uint8_t> values;
    for (const std::string& p : split(text, ',')) {
        const double v = number(p, "--nodata");
        // Range and wholeness are tested on the double, because casting an out-of-range double to
        // uint8_t is undefined. "1e2" passes as 100, while "12.5" fails.
        if (v < 0 || v > 255 || v != std::floor(v))
            throw std::invalid_argument("--nodata: '" + p + "' is not a sample value 0 to 255");
        values.push_back(uint8_t(v));
    }
    if (values.size() == 1) values.resize(size_t(bands), values[0]);
    if (values.size() != size_t(bands))
        throw std::invalid_argument("--nodata needs 1 or " + std::to_string(bands) +
                                    " values for this image, not " + std::to_string(values.size()));
    return values;
}

std::pair<int32_t, int32_t> parseSize(const std::string& text, const std::string& option) {
    std::vector<std::string> parts = split(text, 'x');
    // "512" becomes 512 x 512. The split comes before any number is parsed, so "0x10" is read as
    // width 0 and height 10 and refused for the 0.
    if (parts.size() == 1) parts.push_back(parts[0]);
    if (parts.size() != 2)
        throw std::invalid_argument(option + " needs N or WxH, not '" + text + "'");
    int32_t out[2];
    for (int i = 0; i < 2; ++i) {
        const double v = number(parts[size_t(i)], option);
        if (v < 1 || v > 65535 || v != std::floor(v))
            throw std::invalid_argument(option + ": '" + parts[size_t(i)] +
                                        "' is not a size from 1 to 65535");
        out[i] = int32_t(v);
    }
    return {out[0], out[1]};
}

// With 8-bit samples this is 8 / 10 = 0.8 bits per grey pixel and 24 / 20 = 1.2 per RGB pixel.
double defaultRatio(int32_t bands) { return bands == 1 ? 10.0 : 20.0; }

}  // namespace orvex::tool
