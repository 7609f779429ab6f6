// tvhost: a small host program that does what the host library does with a format
// plug-in — loads it by path, registers it, asks its factory for formats and image
// objects, opens images and draws them onto a device — and saves what was painted.
#include <CLI/CLI.hpp>
#if defined(_WIN32)
#include <windows.h>
#include <shlwapi.h>
#else
#include <fnmatch.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "platform/host_library.h"
#if !defined(_WIN32)
#include "platform/standin.h"
#endif
#include "tools/tvhost_device.h"
#include "tools/tvhost_plugin.h"

namespace {

// Together with the height below, this is the box that defaultDeviceSize fits an image into when
// --size is absent. An explicit --size is bound by the two limits that follow instead.
constexpr int kDefaultMaxWidth = 1280;
constexpr int kDefaultMaxHeight = 720;
constexpr int kMaxDeviceSide = 32768;
// Equals 134217728 pixels. The side limit alone would admit 32768x32768, eight times as many, so
// parseSize checks both: 32768x4096 is exactly at this limit and passes, 32768x4097 is refused.
constexpr int64_t kMaxDevicePixels = int64_t(1) << 27;

// Raw option values as the command line parser stores them. An empty string means the option was
// not given, and the code that uses it then picks a default; the texts are turned into numbers
// only by the parse functions, so a bad one surfaces as std::invalid_argument.
struct Options {
    std::string plugin;
    bool doRegister = false;
    bool doUnregister = false;
    std::string device = "display:24";
    std::string size;
    std::string rect;
    std::string deviceRect;
    std::string palette = "default";
    std::string output;
    std::vector<std::string> files;
};

// Counts the host notifications the plug-in sends after painting.
class CountingNotifier : public Notifier {
public:
    void Notify() override { ++calls; }
    // On Windows a count of zero after Draw is taken as proof that nothing was painted. Elsewhere
    // the blit log decides that, and this number is only printed.
    int calls = 0;
};

// Splits at commas and requires exactly count finite numbers; the option name serves only the
// error texts. "0,3000,4000,0" with a count of 4 gives four values, while an empty text gives none
// and fails the count check at the end.
std::vector<double> parseNumbers(const std::string& text, const char* option, size_t count) {
    std::vector<double> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t used = 0;
        double v = 0;
        try {
            v = std::stod(item, &used);
        } catch (const std::exception&) {
            // std::stod throws both for text that is no number and for one out of range, such as
            // "1e999". Zeroing used sends both cases to the error below, which names the option
            // and the offending item.
            used = 0;
        }
        // std::stod stops quietly at the first character it cannot use, so "12px" would pass as
        // 12; comparing used (2) with the item's length (4) catches that. The isfinite test is
        // needed because std::stod also accepts "nan" and "inf".
        if (used == 0 || used != item.size() || !std::isfinite(v))
            throw std::invalid_argument(std::string(option) + ": '" + item + "' is not a number");
        values.push_back(v);
    }
    if (values.size() != count)
        throw std::invalid_argument(std::string(option) + " needs " + std::to_string(count) +
                                    " comma-separated numbers, got '" + text + "'");
    return values;
}

std::pair<int, int> parseSize(const std::string& text) {
    int w = 0, h = 0;
    char x = 0, rest = 0;
    // Exactly three conversions must succeed. "800x600" gives 3; "800x" gives 2; "800x600px" gives
    // 4, because the last %c exists only to catch trailing text.
    if (std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || (x != 'x' && x != 'X') || w <= 0 ||
        h <= 0 || w > kMaxDeviceSide || h > kMaxDeviceSide)
        throw std::invalid_argument("--size: expected WIDTHxHEIGHT of 1 to " + std::to_string(kMaxDeviceSide) +
                                    " pixels each, got '" + text + "'");
    if (int64_t(w) * h > kMaxDevicePixels)
        throw std::invalid_argument("--size " + text + ": at most " + std::to_string(kMaxDevicePixels) +
                                    " pixels, since the device's frame buffer is held in memory");
    return {w, h};
}

// Keeps the outputs of several files apart by a number counted from 1. With three files,
// "out/map.png" becomes "out/map-1.png" for index 0; a single file keeps the name exactly as
// given.
std::string outputPath(const std::string& output, size_t index, size_t count) {
    if (count <= 1) return output;
    const size_t dot = output.rfind('.');
    const size_t slash = output.find_last_of('/');
    // A dot counts as the start of an extension only when it comes after the last slash. In
    // "out.d/map" the dot at 3 precedes the slash at 5, so index 1 gives "out.d/map-2" and the
    // directory name stays intact.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? output.substr(0, dot) : output;
    const std::string ext = hasExtension ? output.substr(dot) : "";
    return stem + "-" + std::to_string(index + 1) + ext;
}

// The message of whatever the plug-in threw: host exceptions by pointer (deleted
// here), the library's exceptions by value.
std::string describeCurrentException() {
    try {
        // Rethrows the exception being handled so that the clauses below can sort it by type. This
        // function must therefore be called from inside a catch block; with no exception in
        // flight, a bare throw ends the program through std::terminate.
        throw;
    } catch (CException* e) {
        // The text is gathered completely before Delete, since the exception object must not be
        // touched afterwards. An exception that is neither of the two types tested below still
        // yields its message, just without a code.
        std::string text;
        if (auto* image = dynamic_cast<ImageException*>(e))
            text = "host exception " + std::to_string(image->GetCode()) + ": ";
        else if (auto* host = dynamic_cast<Exception*>(e))
            text = "host exception " + std::to_string(host->GetCode()) + ": ";
        text += e->GetMessageText().str();
        e->Delete();
        return text;
    } catch (const Vantor::Exception& e) {
        // This clause stands ahead of the std::exception one, so a type matching both is described
        // by messageOf rather than by what().
        return Vantor::messageOf(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The caller passes the register or unregister call itself as the status argument. It has finished
// before this body starts, so the key listed here shows the state that call left behind.
void showRegistry(const char* action, LONG status) {
    std::cout << action << " returned " << status << "\n";
#if defined(_WIN32)
    std::cout << "registry store: the system registry\n";
#else
    std::cout << "registry store: " << tvcore::registryFile().string() << "\n";
#endif
    const std::string key = OrvexPlugin::kRegistryKey;
    std::cout << "  HKEY_LOCAL_MACHINE\\" << key;
    // A missing key and a key without values are reported differently, which makes the effect of
    // unregistering visible.
    if (!tvcore::registryKeyExists(HKEY_LOCAL_MACHINE, key)) {
        std::cout << " (no such key)\n";
        return;
    }
    const auto values = tvcore::registryValues(HKEY_LOCAL_MACHINE, key);
    std::cout << (values.empty() ? " (no values)\n" : "\n");
    for (const auto& [name, data] : values) std::cout << "    " << name << " = \"" << data << "\"\n";
}

// Applies the plug-in's own filters to the bare file name, without regard to case, so a filter
// "*.orx" would accept "maps/A.ORX". The directory part is cut off first and cannot influence the
// match. With an empty format list no file matches.
bool matchesAnyFilter(const std::string& file, const ImageFactory::FormatDescArray& formats) {
#if defined(_WIN32)
    const char* separators = "/\\";
#else
    const char* separators = "/";
#endif
    const size_t slash = file.find_last_of(separators);
    // Without a separator find_last_of returns npos, and the whole text is then the name.
    const std::string name = file.substr(slash == std::string::npos ? 0 : slash + 1);
    for (int i = 0; i < formats.GetSize(); ++i) {
#if defined(_WIN32)
        if (PathMatchSpecA(name.c_str(), formats[i].filter.GetString())) return true;
#else
        if (fnmatch(formats[i].filter.GetString(), name.c_str(), FNM_CASEFOLD) == 0) return true;
#endif
    }
    return false;
}

// Scales the image by one factor to fit the default box, keeping its shape. A 4000x3000 extent
// gives min(1280/4000, 720/3000) = 0.24, hence 960x720; a 100x100 one is enlarged by 7.2 to
// 720x720.
std::pair<int, int> defaultDeviceSize(const RECT& extent) {
    // The floor of 1 keeps an empty or inverted extent from dividing by zero or giving a negative
    // scale.
    const double w = std::max<double>(1, extent.right - extent.left);
    const double h = std::max<double>(1, extent.bottom - extent.top);
    const double s = std::min(kDefaultMaxWidth / w, kDefaultMaxHeight / h);
    // A very flat image can round to nothing: 100000x10 scales by 0.0128 to 1280x0.128, and the
    // height is raised from 0 to 1 so that a device can still be made.
    return {std::max(1, int(std::lround(w * s))), std::max(1, int(std::lround(h * s)))};
}

// Opens and draws one image; returns false (after saying why) on failure.
bool drawOne(ImageFactory& factory, const ImageFactory::FormatDescArray& formats, const Options& o,
             const std::string& file, const std::string& output) {
    std::cout << file << "\n";
    // The filter test precedes CreateImage, so the factory is never asked about a file the plug-in
    // does not claim by name.
    if (!matchesAnyFilter(file, formats)) {
        std::cerr << "tvhost: " << file << ": matches no format filter of the plug-in\n";
        return false;
    }
    // The caller owns the image object the factory returns; the smart pointer deletes it on every
    // way out, including the early returns and exceptions below.
    std::unique_ptr<Image> image(factory.CreateImage(file.c_str()));
    if (!image) {
        std::cerr << "tvhost: " << file << ": the factory made no image object\n";
        return false;
    }
    try {
        // Everything asked of the image below relies on this call having succeeded. The catch-all
        // is needed because the plug-in may throw pointers as well as values, and main's handler
        // accepts only std::exception.
        image->Open(file.c_str());
    } catch (...) {
        std::cerr << "tvhost: " << file << ": open failed: " << describeCurrentException() << "\n";
        return false;
    }

    const RECT extent = image->GetExtent();
    std::cout << "  extent: " << extent.left << ", " << extent.top << ", " << extent.right << ", " << extent.bottom
              << "\n";
    std::cout << "  bits per pixel: " << image->GetBitsPerPixel() << "\n";
    ECoordinateSystem cs;
    if (image->GetGeoReference(cs)) {
        // Seventeen significant digits are enough to recover the exact double from the printed
        // text.
        std::printf("  georeference: origin (%.17g, %.17g), scale (%.17g, %.17g): world = origin + scale x pixel\n",
                    cs.originX, cs.originY, cs.scaleX, cs.scaleY);
        std::fflush(stdout);
    } else {
        std::cout << "  georeference: none\n";
    }

    const tvhost::DeviceSpec spec = tvhost::parseDevice(o.device);
    const auto [devW, devH] = o.size.empty() ? defaultDeviceSize(extent) : parseSize(o.size);
    // Each file gets a device of its own, so nothing painted for an earlier image can show up in
    // the next PNG or count as its painting.
    tvhost::Device device(spec, devW, devH);
    // This has to come before Draw, so that the device already carries the palette when the
    // plug-in paints.
    if (o.palette == "halftone") device.selectHalftonePalette();

    // Device rectangles are inclusive here, hence the minus one: a device 1280 wide spans columns
    // 0 to 1279.
    RECT deviceRect{0, 0, devW - 1, devH - 1};
    if (!o.deviceRect.empty()) {
        const auto v = parseNumbers(o.deviceRect, "--device-rect", 4);
        // Whole numbers of at most 1e9 in magnitude fit a 32-bit LONG, so the casts below neither
        // truncate nor overflow; "0,0,99.5,99" is refused.
        for (double d : v)
            if (d != std::trunc(d) || std::fabs(d) > 1e9)
                throw std::invalid_argument("--device-rect needs whole numbers");
        deviceRect = RECT{LONG(v[0]), LONG(v[1]), LONG(v[2]), LONG(v[3])};
    }
    // The host names the larger y of an image rectangle its top: the whole image is
    // (0, height, width, 0).
    ImageRect imageRect{double(extent.left), double(extent.bottom), double(extent.right), double(extent.top)};
    if (!o.rect.empty()) {
        const auto v = parseNumbers(o.rect, "--rect", 4);
        // The values go to Draw in the order given and are not clipped to the extent, so a part of
        // the image or an area reaching beyond it can be requested.
        imageRect = ImageRect{v[0], v[1], v[2], v[3]};
    }
    std::cout << "  draw: image rectangle (" << imageRect.left << ", " << imageRect.top << ", " << imageRect.right
              << ", " << imageRect.bottom << ") onto " << spec.name() << " " << devW << "x" << devH
              << " at (" << deviceRect.left << ", " << deviceRect.top << ")-(" << deviceRect.right << ", "
              << deviceRect.bottom << ")\n";

    CountingNotifier notifier;
    try {
        image->Draw(device.hdc(), deviceRect, imageRect, nullptr, &notifier);
    } catch (...) {
        std::cerr << "tvhost: " << file << ": draw failed: " << describeCurrentException() << "\n";
        return false;
    }
#if defined(_WIN32)
    // The real device keeps no log of blits: the host's notification tells that
    // the plug-in painted.
    if (notifier.calls == 0) {
        std::cerr << "tvhost: " << file << ": nothing was painted (the plug-in refused the device or the "
                  << "decode failed)\n";
        return false;
    }
    std::cout << "  painted; host notified " << notifier.calls << " time(s)\n";
#else
    const auto blits = tvcore::blitLog(device.hdc());
    // Searches backwards for the last blit that succeeded, so failed attempts after it do not hide
    // it. Both 0 and GDI_ERROR mean failure; GDI_ERROR is an unsigned constant, hence the cast
    // before comparing with the signed result. The iterator points into blits, which must
    // therefore stay alive until the report is printed.
    const auto painted = std::find_if(blits.rbegin(), blits.rend(), [](const tvcore::BlitRecord& b) {
        return b.result != 0 && b.result != int(GDI_ERROR);
    });
    if (painted == blits.rend()) {
        std::cerr << "tvhost: " << file << ": nothing was painted (the plug-in refused the device or the "
                  << "decode failed)\n";
        return false;
    }
    // In a DIB header the sign of biHeight gives the row order: -720 means 720 rows stored
    // top-down, +720 the same number bottom-up. The report prints the magnitude and the order
    // separately.
    const BITMAPINFOHEADER& h = painted->header;
    std::cout << "  bitmap: " << h.biWidth << " x " << std::abs(h.biHeight) << ", " << h.biBitCount << " bits, "
              << (h.biHeight < 0 ? "top-down" : "bottom-up") << ", " << h.biClrUsed << " colours, stretched to "
              << painted->destWidth << " x " << painted->destHeight << "; host notified " << notifier.calls
              << " time(s)\n";
#endif
    // Reached only once painting is confirmed, so a failed draw writes no PNG. If saving itself
    // throws, the exception leaves this function and main ends the run without going on to the
    // remaining files.
    if (!output.empty()) {
        device.savePNG(output);
        std::cout << "  saved: " << output << "\n";
    }
    return true;
}

}  // namespace

// What differs between the Linux and the Windows build.
#if defined(_WIN32)
constexpr const char* kPluginHelp = "plug-in module to load (default: TvOrvex.dll beside this program)";
constexpr const char* kRegisterHelp =
    "call DllRegisterServer and show the registry key afterwards (in the system registry)";
constexpr const char* kDeviceHelp =
    "display[:24|32] (a memory display over a DIB section of that depth; the plug-in sees the "
    "screen's depth), metafile or emf (default display:24)";
#else
constexpr const char* kPluginHelp = "plug-in module to load (default: ../lib/TvOrvex.so beside this program)";
constexpr const char* kRegisterHelp =
    "call DllRegisterServer and show the registry key afterwards (the store: "
    "$TVCORE_REGISTRY_DIR/registry, else $XDG_CONFIG_HOME/tvcore/registry, else "
    "~/.config/tvcore/registry)";
constexpr const char* kDeviceHelp =
    "display[:1|4|8|16|24|32], printer, printer:mono, metafile[:BITS] or emf[:BITS] "
    "(a metafile's BITS is the depth of its reference display; default display:24)";
#endif

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "tvhost: load the TvOrvex plug-in as the host library does and draw Orvex images through it.\n"
        "For each FILE the plug-in's factory makes an image object, which is opened; its extent, bits\n"
        "per pixel and georeference are printed, and the image rectangle is drawn onto a device\n"
        "of the chosen kind and size (the stand-in platform's, or on Windows the system's). What was painted can be saved as PNG. Without FILE the\n"
        "plug-in's formats are listed. The exit status is 1 when the plug-in cannot be loaded, or when\n"
        "any FILE cannot be opened or drawn or nothing was painted (the reason is printed); 0 otherwise. A bad command line exits non-zero before loading anything.",
        "tvhost"};
    app.add_option("FILE", o.files, "Orvex images to open and draw (names must match the format's filter)");
    app.add_option("--plugin", o.plugin, kPluginHelp);
    app.add_flag("--register", o.doRegister, kRegisterHelp);
    app.add_flag("--unregister", o.doUnregister,
                 "call DllUnregisterServer and show the registry key afterwards (after --register when both)");
    app.add_option("--device", o.device, kDeviceHelp);
    app.add_option("--size", o.size,
                   "WIDTHxHEIGHT of the device in pixels, at most 32768 a side and 2^27 in all (default: the "
                   "image's shape fitted into 1280x720)");
    app.add_option("--rect", o.rect,
                   "L,T,R,B: the image rectangle handed to Draw, in full-resolution pixel coordinates "
                   "(x to the right, y downwards); as the host does, T is the larger y, so the default, the "
                   "whole image, is 0,HEIGHT,WIDTH,0");
    app.add_option("--device-rect", o.deviceRect,
                   "L,T,R,B: inclusive device rectangle to paint (default: the whole device)");
    // IsMember rejects other words during parsing, so drawOne needs to compare with "halftone"
    // only and can treat anything else as the default.
    app.add_option("--palette", o.palette,
                   "palette of a display of 8 bits or less: 'default' (the stock palette) or 'halftone' "
                   "(selected and realised before drawing, as a map application does)")
        ->check(CLI::IsMember({"default", "halftone"}));
    app.add_option("-o,--output", o.output,
                   "PNG of what was painted; a metafile is played back onto a 24-bit display first. With "
                   "several files, -1, -2, ... is inserted before the extension");
    // One syntax on every build: "/work/x.orx" is a file, also on Windows (under Wine).
    app.allow_windows_style_options(false);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Requests for help also arrive as a ParseError; exit prints the fitting text and returns
        // 0 for help and a non-zero code for real errors.
        return app.exit(e);
    }

    int status = 0;
    try {
        tvhost::parseDevice(o.device);  // refuse a bad device before anything is loaded
        // The results of these trial parses are dropped; drawOne parses the same texts again for
        // each file.
        if (!o.size.empty()) parseSize(o.size);
        if (!o.rect.empty()) parseNumbers(o.rect, "--rect", 4);
        if (!o.deviceRect.empty()) parseNumbers(o.deviceRect, "--device-rect", 4);
        const std::filesystem::path pluginPath =
            o.plugin.empty() ? tvhost::defaultPluginPath(argv[0]) : std::filesystem::path(o.plugin);
        // Declared ahead of the factory, so it is destroyed after the factory and after the images
        // made in drawOne, whose code lives in the module.
        tvhost::PluginModule plugin(pluginPath);
        std::cout << "plug-in: " << plugin.path().string() << " (instance handle "
                  << static_cast<const void*>(plugin.getInstance()) << ")\n";
        // With both flags the key is shown after each step. The returned status is printed but
        // does not change the exit status.
        if (o.doRegister) showRegistry("DllRegisterServer", plugin.registerServer());
        if (o.doUnregister) showRegistry("DllUnregisterServer", plugin.unregisterServer());

        // Registration alone needs no factory. "--register" by itself stops here, "--register
        // a.orx" goes on to draw, and a run with neither flags nor files lists the formats.
        if (!o.files.empty() || (!o.doRegister && !o.doUnregister)) {
            std::unique_ptr<ImageFactory> factory(plugin.loadFactory());
            if (!factory) throw std::runtime_error("DllLoadFactory returned no factory");
            ImageFactory::FormatDescArray formats;
            factory->GetFormats(formats);
            std::cout << "formats:\n";
            for (int i = 0; i < formats.GetSize(); ++i)
                std::cout << "  " << formats[i].name.str() << "  " << formats[i].filter.str() << "\n";
            // A file that fails sets the exit status, but the loop carries on with the next one.
            for (size_t i = 0; i < o.files.size(); ++i)
                if (!drawOne(*factory, formats, o, o.files[i],
                             o.output.empty() ? "" : outputPath(o.output, i, o.files.size())))
                    status = 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "tvhost: " << e.what() << "\n";
        return 1;
    }
    return status;
}
