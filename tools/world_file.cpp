// Finding, parsing and writing world files.
#include "tools/world_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <istream>
#include <iterator>

#include "buffer/exception.h"
#include "file/file_specification.h"
#include "tools/output_file.h"

namespace orvex::io {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Extension of the file name without the dot, or "" (".profile" has none).
std::string extensionOf(const fs::path& p) {
    std::string e = p.filename().extension().string();
    // A name ending in a bare dot has the extension ".", which counts as none here.
    return e.size() > 1 ? e.substr(1) : std::string();
}

// A world file is six short lines; anything much longer is not one.
constexpr std::streamsize kMaxWorldFileBytes = 64 * 1024;

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Accepts the text only if all of it is one finite number. std::from_chars ignores the locale, so
// the decimal sign is a point and "1,5" is refused. It takes no leading plus, hence the skip, but
// does read "inf" and "nan", hence the isfinite test.
bool parseNumber(const std::string& text, double& value) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, value);
    return ec == std::errc() && p == e && std::isfinite(value);
}

}  // namespace

std::vector<std::string> worldFileExtensions(const std::string& imagePath) {
    std::vector<std::string> out;
    std::string ext = lower(extensionOf(fs::path(imagePath)));
    if (ext.size() >= 2) out.push_back(std::string() + ext.front() + ext.back() + "w");
    if (!ext.empty()) {
        std::string whole = ext + "w";
        // For a two-letter extension both rules give the same result, which is listed once. A
        // one-letter extension gets only this form and "wld".
        if (std::find(out.begin(), out.end(), whole) == out.end()) out.push_back(whole);
    }
    out.push_back("wld");
    return out;
}

std::optional<std::string> findWorldFile(const std::string& imagePath) {
    fs::path image(imagePath);
    fs::path dir = image.parent_path();
    std::string stem = image.filename().stem().string();
    if (!image.filename().has_extension()) stem = image.filename().string();
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
    if (ec) return std::nullopt;
    // The directory is read once into a list, so that the candidates can be tried in order of
    // preference without scanning it again.
    std::vector<fs::path> entries;
    for (const auto& entry : it) {
        std::error_code fe;
        if (entry.is_regular_file(fe)) entries.push_back(entry.path().filename());
    }
    // The order of extensions outranks the case of the name: for a.tif, A.TFW is chosen before
    // a.wld.
    for (const std::string& ext : worldFileExtensions(imagePath)) {
        std::string wanted = lower(stem + "." + ext);
        std::optional<fs::path> other;
        for (const fs::path& name : entries) {
            std::string n = name.string();
            if (lower(n) != wanted) continue;
            // Only the stem has to match in case to win at once; the extension may be in either
            // case. Otherwise the first match that differs in case is kept as a fallback.
            if (n.compare(0, stem.size(), stem) == 0) return (dir / name).string();
            if (!other) other = name;
        }
        if (other) return (dir / *other).string();
    }
    return std::nullopt;
}

GeoReference parseWorldFile(const std::string& text, const std::string& path) {
    static const char* const kLineNames[6] = {"x pixel size", "x rotation", "y rotation",
                                              "y pixel size", "upper-left x", "upper-left y"};
    double v[6];
    int found = 0;
    size_t lineNumber = 0;
    size_t pos = 0;
    while (found < 6 && pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // Trimming also removes the carriage return of files with Windows line ends, as the text
        // is read in binary mode.
        std::string line = trim(text.substr(pos, end - pos));
        ++lineNumber;
        pos = end + 1;
        if (line.empty()) {
            if (end == text.size()) break;
            continue;
        }
        if (!parseNumber(line, v[found]))
            throw Vantor::Exception(path + ": line " + std::to_string(lineNumber) + " (" +
                                    kLineNames[found] + ") is not a number.");
        ++found;
    }
    if (found < 6)
        throw Vantor::Exception(path + ": a world file needs six numbers, found " +
                                std::to_string(found) + ".");
    if (v[0] == 0.0 || v[3] == 0.0)
        throw Vantor::Exception(path + ": the pixel size is zero.");
    GeoReference geo;
    geo.valid = true;
    geo.resX = v[0];
    geo.xRotation = v[1];
    geo.yRotation = v[2];
    // World files usually hold a negative y size, as rows run downwards. The sign is flipped here,
    // so -30 becomes a resY of 30, and formatWorldFile flips it back; the two must stay in step.
    geo.resY = -v[3];
    geo.ulX = v[4];
    geo.ulY = v[5];
    return geo;
}

GeoReference readWorldFile(const std::string& path) {
    Vantor::FileSpecification spec(path);
    auto in = spec.openForRead(std::ios::binary);
    std::string text;
    text.resize(size_t(kMaxWorldFileBytes) + 1);
    // Asking for one byte more than the limit tells a file of exactly 65536 bytes from a larger
    // one. A shorter file sets the end-of-file and fail bits, which is expected, so only bad()
    // counts as a read error.
    in->read(text.data(), kMaxWorldFileBytes + 1);
    if (in->bad()) throw Vantor::Exception(Vantor::readErrorMessage(path));
    std::streamsize n = in->gcount();
    if (n > kMaxWorldFileBytes) throw Vantor::Exception(path + ": too large for a world file.");
    text.resize(size_t(n));
    return parseWorldFile(text, path);
}

std::string formatWorldFile(const GeoReference& geo) {
    const double values[6] = {geo.resX, geo.xRotation, geo.yRotation, -geo.resY, geo.ulX, geo.ulY};
    std::string out;
    for (double v : values) {
        char buf[64];
        // Negating a resY of zero gives negative zero, which compares equal to 0.0 and is replaced
        // here.
        if (v == 0.0) v = 0.0;  // no "-0"
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, p);
        out.push_back('\n');
    }
    return out;
}

void writeWorldFile(const std::string& path, const GeoReference& geo) {
    OutputFile file(path);
    std::string text = formatWorldFile(geo);
    file.stream().write(text.data(), std::streamsize(text.size()));
    // The commit comes last, after the whole text has been handed to the stream.
    file.commit();
}

std::string oxwPathFor(const std::string& imagePath) {
    Vantor::FileSpecification spec(imagePath);
    spec.setExtension("OXW");
    return spec.pathString();
}

std::string worldFilePathFor(const std::string& imagePath) {
    fs::path p(imagePath);
    std::string ext = lower(extensionOf(p));
    // The result is one of the names worldFileExtensions lists, so findWorldFile can find the file
    // again; keep the two rules in step.
    std::string w = ext.size() >= 2 ? std::string() + ext.front() + ext.back() + "w" : "wld";
    // A name with a trailing dot also goes this way, so "photo." becomes "photo.wld" rather than
    // "photo..wld".
    if (p.filename().has_extension()) return fs::path(p).replace_extension(w).string();
    return imagePath + "." + w;
}

}  // namespace orvex::io
