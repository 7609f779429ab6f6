// The plug-in DLL under Wine: it paints through Wine's graphics device interface
// exactly what it paints on the stand-in platform (24-bit DIB sections, enhanced
// metafiles played back, an 8-bit palette display), and registers itself in the
// real registry.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/plugin_exports.h"
#include "tests/support/test_paths.h"
#include "tools/rgb_png.h"
#include "tools/tvhost_device.h"

namespace {

const std::string kReferenceDir = ORVEX_WINDOWS_REFERENCE_DIR;

// One line of views.txt: what the Linux tvhost drew into <name>.png.
struct View {
    std::string name, file, device, size, rect, deviceRect;
};

std::vector<View> views(bool metafiles) {
    std::ifstream in(orvex_test::sourceDir() / "tests" / "windows" / "views.txt");
    std::vector<View> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string item; std::getline(s, item, '|');) f.push_back(item);
        f.resize(6);
        View v{f[0], f[1], f[2], f[3], f[4], f[5]};
        if ((v.device.rfind("emf", 0) == 0) == metafiles) out.push_back(v);
    }
    return out;
}

std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');) v.push_back(std::stod(item));
    return v;
}

// A Windows path (drive letter, backslashes) for a file of the build tree.
std::string windowsPath(const std::string& path) {
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    return n > 0 && n < MAX_PATH ? std::string(full, n) : path;
}

tvhost::RgbImage reference(const std::string& name) {
    tvhost::RgbImage image;
    std::string error;
    EXPECT_TRUE(tvhost::readRgbPng(kReferenceDir + "/" + name + ".png", image, error)) << error;
    return image;
}

class CountingNotifier : public Notifier {
public:
    void Notify() override { ++calls; }
    int calls = 0;
};

// TvOrvex.dll beside the test program, loaded as the host loads it.
class Plugin {
public:
    Plugin() {
        module_ = LoadLibraryA("TvOrvex.dll");
        if (!module_) return;
        registerServer = reinterpret_cast<DllRegisterServerFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
        unregisterServer = reinterpret_cast<DllUnregisterServerFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllUnregisterServer")));
        loadFactory = reinterpret_cast<DllLoadFactoryFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllLoadFactory")));
        getInstance = reinterpret_cast<OrvexGetInstanceFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_, "OrvexGetInstance")));
    }
    ~Plugin() {
        if (module_) FreeLibrary(module_);
    }
    HMODULE module() const { return module_; }
    DllRegisterServerFunction registerServer = nullptr;
    DllUnregisterServerFunction unregisterServer = nullptr;
    DllLoadFactoryFunction loadFactory = nullptr;
    OrvexGetInstanceFunction getInstance = nullptr;

private:
    HMODULE module_ = nullptr;
};

// Opens the view's file through the plug-in's factory and draws the view onto hdc
// (w x h), as tvhost does; returns the number of host notifications.
int drawView(const View& v, HDC hdc, int w, int h) {
    Plugin plugin;
    EXPECT_TRUE(plugin.loadFactory) << "TvOrvex.dll or its DllLoadFactory not found";
    if (!plugin.loadFactory) return -1;
    std::unique_ptr<ImageFactory> factory(plugin.loadFactory());
    const std::string path = windowsPath(kReferenceDir + "/" + v.file);
    std::unique_ptr<Image> image(factory->CreateImage(path.c_str()));
    EXPECT_TRUE(image);
    if (!image) return -1;
    try {
        image->Open(path.c_str());
    } catch (CException* e) {
        ADD_FAILURE() << "open failed: " << e->GetMessageText().str();
        e->Delete();
        return -1;
    }
    const RECT extent = image->GetExtent();
    ImageRect imageRect{double(extent.left), double(extent.bottom), double(extent.right), double(extent.top)};
    if (!v.rect.empty()) {
        const auto r = numbers(v.rect);
        imageRect = ImageRect{r[0], r[1], r[2], r[3]};
    }
    RECT deviceRect{0, 0, w - 1, h - 1};
    if (!v.deviceRect.empty()) {
        const auto r = numbers(v.deviceRect);
        deviceRect = RECT{LONG(r[0]), LONG(r[1]), LONG(r[2]), LONG(r[3])};
    }
    CountingNotifier notifier;
    image->Draw(hdc, deviceRect, imageRect, nullptr, &notifier);
    return notifier.calls;
}

void expectSamePixels(const tvhost::RgbImage& got, const tvhost::RgbImage& want) {
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < got.rgb.size(); ++i)
        if (got.rgb[i] != want.rgb[i] && differing++ == 0) first = i / 3;
    EXPECT_EQ(differing, 0u) << "first difference at (" << first % size_t(got.width) << ", "
                             << first / size_t(got.width) << ")";
}

void drawAndCompare(bool metafiles) {
    const std::vector<View> list = views(metafiles);
    ASSERT_FALSE(list.empty());
    for (const View& v : list) {
        SCOPED_TRACE(v.name);
        const auto size = numbers(std::string(v.size).replace(v.size.find('x'), 1, ","));
        const int w = int(size[0]), h = int(size[1]);
        tvhost::Device device(tvhost::parseDevice(v.device), w, h);
        EXPECT_EQ(drawView(v, device.hdc(), w, h), 1);
        expectSamePixels(device.pixels(), reference(v.name));
    }
}

TEST(PluginDraw, DibSectionShowsWhatTheStandInShows) { drawAndCompare(false); }

TEST(PluginDraw, EnhancedMetafilePlayedBackShowsWhatTheStandInShows) { drawAndCompare(true); }

TEST(PluginDraw, StandardMetafileIsRefusedWithoutPainting) {
    // Wine's standard metafiles report no raster capabilities.
    HDC metafile = CreateMetaFileA(nullptr);
    ASSERT_TRUE(metafile);
    EXPECT_EQ(drawView(View{"", "flower.orx", "", "", "", ""}, metafile, 300, 200), 0);
    DeleteMetaFile(CloseMetaFile(metafile));
}

int screenDepth() {
    HDC screen = GetDC(nullptr);
    const int depth = GetDeviceCaps(screen, BITSPIXEL);
    ReleaseDC(nullptr, screen);
    return depth;
}

// Skips the test unless the display has 8 bits; fails instead where ctest
// promised such a display.
#define SKIP_UNLESS_EIGHT_BIT_DISPLAY()                                                           \
    do {                                                                                          \
        const int depth = screenDepth();                                                          \
        if (depth != 8) {                                                                         \
            if (std::getenv("ORVEX_EXPECT_EIGHT_BIT_DISPLAY"))                                    \
                FAIL() << "the display has " << depth << " bits";                                 \
            GTEST_SKIP() << "the display has " << depth << " bits, not 8";                        \
        }                                                                                         \
    } while (false)

// An 8-bit display exists under Wine only on an X server of that depth; the test
// runs there when ctest starts it under an 8-bit Xvfb.
TEST(EightBitDisplay, PixelsAreTheNearestEntriesOfTheDevicePalette) {
    SKIP_UNLESS_EIGHT_BIT_DISPLAY();
    // A memory display whose bitmap holds indices into the stock palette, the one
    // the plug-in finds selected.
    HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    const UINT n = GetPaletteEntries(stock, 0, 0, nullptr);
    ASSERT_GT(n, 0u);
    std::vector<PALETTEENTRY> entries(n);
    ASSERT_EQ(GetPaletteEntries(stock, 0, n, entries.data()), n);
    const int w = 300, h = 200;
    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD), 0);
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    bmi->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 8, BI_RGB, 0, 0, 0, n, 0};
    for (UINT i = 0; i < n; ++i)
        bmi->bmiColors[i] = RGBQUAD{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
    HDC dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(bitmap);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 8);

    const View whole{"whole", "flower.orx", "display:24", "300x200", "", ""};
    EXPECT_EQ(drawView(whole, dc, w, h), 1);
    GdiFlush();
    // The plug-in maps its decoded colours to palette indices before stretching, so
    // each pixel holds the entry nearest to what the 24-bit draw shows there.
    const tvhost::RgbImage truth = reference("whole");
    ASSERT_EQ(truth.width, w);
    const auto* index = static_cast<const BYTE*>(bits);
    const size_t stride = (size_t(w) + 3) / 4 * 4;
    size_t wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const BYTE got = index[size_t(y) * stride + size_t(x)];
            const uint8_t* c = &truth.rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            if (got >= n || got != GetNearestPaletteIndex(stock, RGB(c[0], c[1], c[2]))) ++wrong;
        }
    EXPECT_EQ(wrong, 0u);
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

// What an enhanced metafile recorded: the stretch modes set and the bitmaps blitted.
struct Recorded {
    std::vector<int> stretchModes;
    std::vector<BITMAPINFOHEADER> headers;
    std::vector<std::vector<RGBQUAD>> colours;
    std::vector<std::vector<BYTE>> bits;
};

int CALLBACK collectRecord(HDC, HANDLETABLE*, const ENHMETARECORD* record, int, LPARAM data) {
    auto* out = reinterpret_cast<Recorded*>(data);
    if (record->iType == EMR_SETSTRETCHBLTMODE) {
        out->stretchModes.push_back(int(reinterpret_cast<const EMRSETSTRETCHBLTMODE*>(record)->iMode));
    } else if (record->iType == EMR_STRETCHDIBITS) {
        const auto* r = reinterpret_cast<const EMRSTRETCHDIBITS*>(record);
        const BYTE* base = reinterpret_cast<const BYTE*>(record);
        const auto* info = reinterpret_cast<const BITMAPINFO*>(base + r->offBmiSrc);
        out->headers.push_back(info->bmiHeader);
        const size_t n = (r->cbBmiSrc - info->bmiHeader.biSize) / sizeof(RGBQUAD);
        out->colours.emplace_back(info->bmiColors, info->bmiColors + n);
        out->bits.emplace_back(base + r->offBitsSrc, base + r->offBitsSrc + r->cbBitsSrc);
    }
    return 1;
}

TEST(EightBitDisplay, MetafileOfAPaletteScreenGetsHalftoneIndices) {
    SKIP_UNLESS_EIGHT_BIT_DISPLAY();
    // An enhanced metafile whose reference is the 8-bit screen: the plug-in maps its
    // pixels to a halftone palette of the context, sets halftone stretching and
    // hands over a bottom-up 8-bit bitmap of those indices.
    HDC emf = CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(emf);
    HPALETTE halftone = CreateHalftonePalette(emf);
    const UINT n = GetPaletteEntries(halftone, 0, 0, nullptr);
    std::vector<PALETTEENTRY> entries(n);
    ASSERT_EQ(GetPaletteEntries(halftone, 0, n, entries.data()), n);
    DeleteObject(halftone);
    const View whole{"whole", "flower.orx", "emf", "300x200", "", ""};
    EXPECT_EQ(drawView(whole, emf, 300, 200), 1);
    HENHMETAFILE recording = CloseEnhMetaFile(emf);
    ASSERT_TRUE(recording);
    Recorded recorded;
    EnumEnhMetaFile(nullptr, recording, collectRecord, &recorded, nullptr);
    DeleteEnhMetaFile(recording);

    EXPECT_NE(std::find(recorded.stretchModes.begin(), recorded.stretchModes.end(), HALFTONE),
              recorded.stretchModes.end());
    ASSERT_EQ(recorded.headers.size(), 1u);
    const BITMAPINFOHEADER& h = recorded.headers[0];
    EXPECT_EQ(h.biBitCount, 8);
    EXPECT_GT(h.biHeight, 0);  // bottom-up
    EXPECT_EQ(h.biClrUsed, n);
    ASSERT_EQ(recorded.colours[0].size(), size_t(n));
    for (UINT i = 0; i < n; ++i) {
        const RGBQUAD q = recorded.colours[0][i];
        EXPECT_TRUE(q.rgbRed == entries[i].peRed && q.rgbGreen == entries[i].peGreen &&
                    q.rgbBlue == entries[i].peBlue)
            << "colour table entry " << i;
    }

    // The indices, shown through the table and sampled as the 24-bit draw samples
    // its bitmap, come close to the 24-bit picture: each pixel is near its colour.
    const tvhost::RgbImage truth = reference("whole");
    const int bw = h.biWidth, bh = h.biHeight;
    const size_t stride = (size_t(bw) + 3) / 4 * 4;
    ASSERT_GE(recorded.bits[0].size(), stride * size_t(bh));
    double error = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            const int sx = int(((2 * x + 1) * int64_t(bw) + 299) / 600);  // any pixel of the cell will do
            const int sy = int(((2 * y + 1) * int64_t(bh) + 199) / 400);
            const BYTE index = recorded.bits[0][size_t(bh - 1 - std::min(sy, bh - 1)) * stride +
                                                size_t(std::min(sx, bw - 1))];
            ASSERT_LT(index, n);
            const RGBQUAD q = recorded.colours[0][index];
            const uint8_t* c = &truth.rgb[(size_t(y) * 300 + size_t(x)) * 3];
            error += std::abs(q.rgbRed - c[0]) + std::abs(q.rgbGreen - c[1]) + std::abs(q.rgbBlue - c[2]);
        }
    EXPECT_LT(error / (300.0 * 200.0 * 3.0), 24.0) << "mean absolute difference per sample";
}

// Runs tvhost.exe (beside this program) with a command line; its exit status, or
// -1 when it cannot be started.
int runTvhost(const std::string& arguments) {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string program(self, n);
    program = program.substr(0, program.find_last_of('\\') + 1) + "tvhost.exe";
    std::string commandLine = "\"" + program + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // no output of its own in the test log
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return int(status);
}

TEST(TvhostExe, SavesWhatTheStandInShowsAndNothingOnFailure) {
    const std::filesystem::path dir = orvex_test::scratchDir();
    const std::string out = windowsPath((dir / "whole.png").string());
    const std::string file = windowsPath(kReferenceDir + "/flower.orx");
    ASSERT_EQ(runTvhost("--size 300x200 -o \"" + out + "\" \"" + file + "\""), 0);
    tvhost::RgbImage saved;
    std::string error;
    ASSERT_TRUE(tvhost::readRgbPng(out, saved, error)) << error;
    expectSamePixels(saved, reference("whole"));

    const std::string missing = windowsPath((dir / "missing.orx").string());
    const std::string none = windowsPath((dir / "none.png").string());
    EXPECT_EQ(runTvhost("-o \"" + none + "\" \"" + missing + "\""), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.png"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
        << "only whole.png: no temporary file is left";
}

constexpr const char* kFormats = "Software\\Harlow\\Terravue 2\\Image Formats";

std::string formatValue() {
    char data[256] = {};
    DWORD size = sizeof data;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kFormats, "Orvex", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return "(none)";
    return data;
}

bool formatsKeyExists() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFormats, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

TEST(PluginRegistration, WritesAndRemovesItsValueInTheSystemRegistry) {
    Plugin plugin;
    ASSERT_TRUE(plugin.registerServer && plugin.unregisterServer && plugin.getInstance);
    EXPECT_EQ(plugin.getInstance(), plugin.module());

    // No key at all: removal changes nothing and reports success.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kFormats);
    ASSERT_FALSE(formatsKeyExists());
    EXPECT_EQ(plugin.unregisterServer(), 0);
    EXPECT_FALSE(formatsKeyExists());

    EXPECT_EQ(plugin.registerServer(), 0);
    EXPECT_EQ(formatValue(), "TvOrvex.dll");
    EXPECT_EQ(plugin.registerServer(), 0);  // again: the same value
    EXPECT_EQ(formatValue(), "TvOrvex.dll");

    EXPECT_EQ(plugin.unregisterServer(), 0);
    EXPECT_EQ(formatValue(), "(none)");
    EXPECT_TRUE(formatsKeyExists());  // the host's key stays for other plug-ins
    EXPECT_EQ(plugin.unregisterServer(), 0);
}

}  // namespace
