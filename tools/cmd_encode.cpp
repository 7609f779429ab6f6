// `orvex encode INPUT -o OUTPUT.orx`: compresses a PNG, TIFF, PNM or JPEG image
// into an Orvex file, with its georeference, no-data value and compression settings.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "encoder/orvex_writer.h"
#include "tools/command_registry.h"
#include "tools/encode_settings.h"
#include "tools/image_io.h"
#include "tools/output_file.h"
#include "tools/progress_bar.h"
#include "tools/world_file.h"

namespace orvex::tool {

namespace {

// Registers the `encode` subcommand and runs it: read the image, optionally reduce it to grey,
// translate the arguments into EncodeOptions, attach georeference and no-data value, then let
// OrvexWriter pull the rows and write the result. The order matters, because the default ratio and
// the no-data parsing depend on the band count left after the grey reduction, and the writer takes
// its options when it is constructed. Output goes through an OutputFile that is committed last, so
// a failure on the way leaves no finished file behind. An optional world file is written just
// before that commit and removed again if the commit fails.
struct EncodeArgs {
    std::string input;
    std::string output;
    // The numeric defaults here mark an option as not given. They lie outside what the checks on
    // the command line accept (ratio from 1, levels from 0, block size from 8, threads from 1, a
    // positive bin width), so a typed value cannot be mistaken for an absent one.
    double ratio = 0.0;
    float binWidth = 0.0f;
    int32_t levels = -1;
    int32_t blockSize = 0;  // 0: shapes chosen per subband around 256
    std::string codeBlockSize;
    bool noDither = false;
    std::string noData;
    bool grey = false;
    std::string origin;
    std::string resolution;
    bool worldFile = false;
    int32_t threads = 0;
    bool quiet = false;
};

// Maps a unit to its EPSG code, the reverse of the switch in viewGeoReference. An unknown unit
// yields nullopt, so the file stores no unit instead of a wrong one.
std::optional<uint16_t> unitCode(io::HorizontalUnit unit) {
    switch (unit) {
        case io::HorizontalUnit::Metre: return 9001;
        case io::HorizontalUnit::Foot: return 9002;
        case io::HorizontalUnit::Degree: return 9102;
        case io::HorizontalUnit::Unknown: break;
    }
    return std::nullopt;
}

// The georeference to store: the input's own (GeoTIFF tags or a world file beside
// it), with --origin and --resolution taking precedence.
io::GeoReference chooseGeoreference(const EncodeArgs& a, const io::RasterImage& image) {
    // Starting from the input's georeference lets --origin or --resolution replace just its own
    // half: with --origin alone the pixel sizes, rotation, unit and EPSG code of the input stay as
    // they were.
    io::GeoReference geo = image.geo;
    if (!a.origin.empty()) {
        auto [x, y] = parseNumberPair(a.origin, "--origin");
        geo.ulX = x;
        geo.ulY = y;
    }
    if (!a.resolution.empty()) {
        auto [rx, ry] = parseNumberPair(a.resolution, "--resolution");
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes.
        if (!(rx > 0) || !(ry > 0))
            throw std::invalid_argument("--resolution needs two positive pixel sizes");
        geo.resX = rx;
        geo.resY = ry;
    }
    // The two negations compare as booleans, so this holds when exactly one of the options was
    // given. Half a georeference is acceptable only on top of one the input already has. With
    // neither option the result simply stays invalid, and the image is stored without a
    // georeference.
    if (!geo.valid && !a.origin.empty() != !a.resolution.empty())
        throw std::invalid_argument(a.input +
                                    " has no georeference of its own: give both --origin and "
                                    "--resolution");
    if (!a.origin.empty() && !a.resolution.empty()) geo.valid = true;
    return geo;
}

// Formats a size for the summary with binary units: 1000 gives "1000 bytes", 1536 gives "1.5 KiB"
// and 3145728 gives "3.00 MiB". The unit is chosen before rounding, so 1048575 still prints as
// "1024.0 KiB".
std::string humanBytes(uint64_t n) {
    char buf[64];
    if (n >= (uint64_t(1) << 20))
        std::snprintf(buf, sizeof buf, "%.2f MiB", double(n) / double(1 << 20));
    else if (n >= 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", double(n) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
    return buf;
}

void runEncode(const EncodeArgs& a) {
    // Installed before the image is read, so that a signal during the long steps sets the flag the
    // writer polls below.
    io::installInterruptHandler();
    io::RasterImage image = io::readImage(a.input);
    // Done before any setting is derived, since defaultRatio and parseNoData further down look at
    // image.bands. The content test is there just for the warning and is skipped under --quiet;
    // the reduction happens either way.
    if (a.grey && image.bands > 1) {
        if (!a.quiet && !io::isGreyContent(image))
            std::fprintf(stderr,
                         "orvex: warning: %s is not grey throughout; --grey keeps only its "
                         "first channel\n",
                         a.input.c_str());
        io::reduceToGrey(image, 0);
    }

    Vantor::EncodeOptions opt;
    opt.levels = a.levels;
    if (a.blockSize > 0) {
        // A given size has to switch the per-subband choice off as well, so that the same square
        // block is used throughout.
        opt.blockSize = a.blockSize;
        opt.chooseBlockSizes = false;
    }
    if (a.codeBlockSize == "block") {
        opt.codeBlockWidth = opt.codeBlockHeight = Vantor::EncodeOptions::kWholeBlock;
    } else if (!a.codeBlockSize.empty()) {
        std::pair<int32_t, int32_t> size;
        try {
            size = parseSize(a.codeBlockSize, "--code-block-size");
        } catch (const std::invalid_argument& e) {
            // The parser's message knows nothing of the word 'block', which is handled above, so
            // the accepted forms are added here.
            throw std::invalid_argument(std::string(e.what()) + " (give N, WxH or 'block')");
        }
        opt.codeBlockWidth = size.first;
        opt.codeBlockHeight = size.second;
    }
    // A bin width fixes the quality directly and takes the place of a target ratio. The command
    // line refuses both together, so this order never has to settle a conflict.
    if (a.binWidth > 0)
        opt.binWidth = a.binWidth;
    else
        opt.targetRatio = a.ratio > 0 ? a.ratio : defaultRatio(image.bands);
    opt.dither = !a.noDither;
    opt.threads = a.threads;

    Vantor::OrvexWriter writer(opt);
    const io::GeoReference geo = chooseGeoreference(a, image);
    if (a.worldFile && !geo.valid)
        throw std::invalid_argument(a.input + " has no georeference for --world-file: give "
                                              "--origin and --resolution");
    // With --world-file the georeference goes to the side file alone, so the two places cannot
    // disagree later.
    if (geo.valid && !a.worldFile) {
        Vantor::WriterGeoreference g;
        g.ulX = geo.ulX;
        g.ulY = geo.ulY;
        g.resX = geo.resX;
        g.resY = geo.resY;
        g.xRotation = geo.xRotation;
        g.yRotation = geo.yRotation;
        g.horizontalUnits = unitCode(geo.unit);
        // The stored code is 16 bits wide. A larger one is left out because the cast would wrap it
        // into a different code: 70000 would become 4464.
        if (geo.epsg && *geo.epsg > 0 && *geo.epsg <= 65535) g.epsg = uint16_t(*geo.epsg);
        writer.setGeoreference(g);
    }
    if (!a.noData.empty()) writer.setNoData(parseNoData(a.noData, image.bands));
    std::error_code ec;
    // The error_code overload keeps a failed size query from ending the encode; the writer is then
    // told that the input size is unknown.
    const auto inputBytes = std::filesystem::file_size(a.input, ec);
    writer.setInput(image.format, std::filesystem::path(a.input).filename().string(),
                    ec ? std::optional<double>() : std::optional<double>(double(inputBytes)));

    io::ProgressBar bar("encoding", a.quiet);
    writer.setProgress(bar.callback());
    writer.setInterrupt([] { return io::interruptRequested() ? 1 : 0; });

    // Opened after the option and georeference checks, so that a refused command does not get as
    // far as creating output.
    io::OutputFile out(a.output);
    // Rows go to the writer in batches, and the 8-bit image is freed as soon as
    // the writer holds it as float planes, so both are never kept past that.
    Vantor::EncodeSource src;
    src.width = image.width;
    src.height = image.height;
    src.bands = image.bands;
    // Copies count whole rows in one go, which relies on the rows lying back to back, rowBytes()
    // apart. The image is captured by reference and must outlive the write call.
    src.readRows = [&image](int32_t first, int32_t count, uint8_t* rows) {
        std::copy(image.row(first), image.row(first) + size_t(count) * image.rowBytes(), rows);
    };
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity. readRows must not be called after this; width, height and bands are separate
    // fields and remain usable for the summary.
    src.release = [&image] { std::vector<uint8_t>().swap(image.pixels); };
    Vantor::EncodeResult r;
    try {
        r = writer.write(src, out.stream());
    } catch (const Vantor::Interrupt&) {
        // Caught ahead of Exception so that an interrupt keeps its type and is not reported as an
        // encoding failure of the input.
        throw;
    } catch (const Vantor::Exception& e) {
        throw Vantor::Exception(a.input + ": " + (e.getMessage() ? e.getMessage() : "encoding failed"));
    }
    bar.finish();

    std::string oxw;
    if (a.worldFile) {
        // Written before the commit: if this throws, the output has not been put in place, so no
        // image appears without the world file that was asked for.
        oxw = io::oxwPathFor(a.output);
        io::writeWorldFile(oxw, geo);
    }
    try {
        out.commit();
    } catch (...) {
        // A non-empty path means the world file was written. Its removal reports through ec
        // instead of throwing, so the commit's own error is the one passed on.
        if (!oxw.empty()) std::filesystem::remove(oxw, ec);
        throw;
    }

    // Missing the target is a warning and not a failure; the file is already committed at this
    // point.
    if (!r.targetReached && !a.quiet)
        std::fprintf(stderr,
                     "orvex: warning: %s: the ratio %.4g is out of reach for this image; the "
                     "closest reached is %.4g\n",
                     a.input.c_str(), opt.targetRatio, r.ratio);
    if (!a.quiet) {
        // Counts bits per pixel over all bands together: a 1000 x 1000 RGB image at ratio 20 takes
        // 150000 bytes, which gives 1.2. Both sides are converted to double first, since width
        // times height can exceed 32 bits.
        const double bpp = 8.0 * double(r.fileBytes) / (double(image.width) * double(image.height));
        std::printf("%s: %d x %d %s, %d levels, %s (ratio %.2f, %.3f bits per pixel, bin width %.4g)\n",
                    a.output.c_str(), image.width, image.height, io::colorModelName(image.colorModel),
                    r.levels, humanBytes(r.fileBytes).c_str(), r.ratio, bpp, double(r.baseBinWidth));
        if (!oxw.empty()) std::printf("%s: world file\n", oxw.c_str());
    }
}

const CommandRegistration kRegistration("encode", [](CLI::App& app) {
    auto args = std::make_shared<EncodeArgs>();
    CLI::App* cmd = app.add_subcommand(
        "encode",
        "Compress a PNG, TIFF (grey, RGB, CMYK; GeoTIFF), PNM or JPEG image into an Orvex file. "
        "Without --ratio or --bin-width the target ratio is 20 for colour and 10 for grey images.");
    cmd->add_option("input", args->input, "image to compress")->required();
    cmd->add_option("-o,--output", args->output, "Orvex file to write (replaced only on success)")
        ->required();
    // The option is kept in a variable so that --bin-width can be declared mutually exclusive with
    // it.
    auto* ratio = cmd->add_option("--ratio", args->ratio,
                                  "target compression ratio: raw size (width x height x bands "
                                  "bytes) / file size, reached within 3 %")
                      ->check(CLI::Range(1.0, 1e6));
    cmd->add_option("--bin-width", args->binWidth,
                    "base quantiser bin width instead of a target ratio (smaller is better "
                    "and larger)")
        ->check(CLI::PositiveNumber)
        ->excludes(ratio);
    cmd->add_option("--levels", args->levels,
                    "resolution levels (default: the coarsest level at most 128 pixels on its "
                    "longer side)")
        ->check(CLI::Range(0, 30));
    cmd->add_option("--block-size", args->blockSize,
                    "block side in coefficients, the same square blocks in every subband "
                    "(default: per subband, whichever of 256 x 256, 128 x 128, 512 x 512 and "
                    "512 x 128 codes it best). In images 8192 or more pixels wide every block "
                    "boundary lies 3 coefficients earlier, so that requests on multiples of the "
                    "block size do not reach into the blocks before them")
        ->check(CLI::Range(8, 65535));
    cmd->add_option("--code-block-size", args->codeBlockSize,
                    "code-block size in every subband: N or WxH, or 'block' for one code block "
                    "per block (about 0.01 dB better at equal size, slower region decodes). "
                    "Default: one per block at the finest level; above it code blocks as wide as "
                    "the block (at most 128 in subbands 2048 or more wide) and 128 rows high, "
                    "from three levels above the finest on at most 128 wide and 32 high; in "
                    "images 8192 or more pixels wide half as high (64 and 16 rows)");
    cmd->add_flag("--no-dither", args->noDither,
                  "store without the subtractive dither (sharper at the same size, less smooth "
                  "gradients)");
    cmd->add_option("--nodata", args->noData,
                    "no-data value: one sample, or one per band (R,G,B or C,M,Y,K), 0 to 255");
    cmd->add_flag("--grey", args->grey, "keep only the first channel of a colour input");
    cmd->add_option("--origin", args->origin,
                    "X,Y: world coordinates of the centre of the upper-left pixel");
    cmd->add_option("--resolution", args->resolution, "RX,RY: ground size of a pixel (positive)");
    cmd->add_flag("--world-file", args->worldFile,
                  "write the georeference to an OXW world file beside the output instead of "
                  "into the file");
    cmd->add_option("--threads", args->threads, "worker threads (default: one per processor)")
        ->check(CLI::Range(1, 1024));
    cmd->add_flag("-q,--quiet", args->quiet, "no progress bar, summary or warnings");
    cmd->callback([args] {
        try {
            // Bad option values found while encoding arrive as std::invalid_argument and are
            // turned into the library's exception with their text unchanged, so they leave the
            // callback as the same type as encoding failures.
            runEncode(*args);
        } catch (const std::invalid_argument& e) {
            throw Vantor::Exception(e.what());
        }
    });
});

}  // namespace

}  // namespace orvex::tool
