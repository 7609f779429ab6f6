// `orvex decode FILE -o OUT`: decodes an Orvex file (or a region of it, at any
// scale) to 8-bit grey or RGB PNG, GeoTIFF or PNM, strip by strip.
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/command_registry.h"
#include "tools/decode_plan.h"
#include "tools/decode_runner.h"

namespace orvex::tool {

namespace {

// Registers the `decode` subcommand and turns its command line into one DecodeOptions for
// runDecode. CLI11 writes plain values straight into the options, while the region, world
// rectangle and size arrive as text and are parsed in the callback, once the command line has been
// read. Whether a scale exists or a view fits depends on the opened file, so planDecode decides
// that later. The argument struct is shared by the option bindings and the callback and has to
// outlive the registration lambda.
struct DecodeArgs {
    DecodeOptions options;
    std::string region;
    std::string world;
    std::string size;
};

// An empty string means the option was not given; its optional then stays unset, which is how
// planDecode tells a world request from a region or a whole image. Parsing comes before runDecode,
// so a malformed rectangle is reported without starting a decode.
void runDecodeCommand(DecodeArgs& args) {
    DecodeOptions& o = args.options;
    if (!args.region.empty()) o.region = parseIntegers4(args.region, "--region");
    if (!args.world.empty()) o.world = parseNumbers4(args.world, "--world");
    if (!args.size.empty()) o.size = parseSize(args.size, "--size");
    // The parsing above stays outside namingFile because its errors already name the option at
    // fault; failures of the decode itself need the file's path in front.
    namingFile(o.input, [&] { runDecode(o, interruptFunction); });
}

const CommandRegistration registration("decode", [](CLI::App& app) {
    // CLI11 holds references to these fields and fills them while parsing, after this lambda has
    // returned. The callback's copy of the shared_ptr keeps them alive until then; a local struct
    // would leave the bindings dangling.
    auto args = std::make_shared<DecodeArgs>();
    CLI::App* cmd = app.add_subcommand(
        "decode",
        "Decode an Orvex file, or a region of it at any scale, to an 8-bit grey or RGB image.\n"
        "The output format follows the extension: .png, .tif/.tiff (GeoTIFF with the\n"
        "georeference of the decoded view), .pgm/.ppm/.pnm. Pixels outside the image\n"
        "carry the file's no-data value, or black without one. The output is written\n"
        "under a temporary name and replaced only when the whole decode succeeded.");
    DecodeOptions& o = args->options;
    cmd->add_option("FILE", o.input, "Orvex file to decode")->required();
    cmd->add_option("-o,--output", o.output, "image to write (.png, .tif, .tiff, .pgm, .ppm, .pnm)")
        ->required();
    // No range check is attached here because the coarsest level differs from file to file;
    // planDecode refuses a scale outside the file's range.
    cmd->add_option("--scale", o.scale,
                    "resolution level: 0 full resolution, S > 0 halves S times, S < 0 enlarges "
                    "by 2^-S (default 0)");
    cmd->add_option("--region", args->region,
                    "X0,Y0,X1,Y1: inclusive pixel rectangle at the scale (default: the whole "
                    "image at that scale); it may extend beyond the image");
    cmd->add_option("--world", args->world,
                    "MINX,MINY,MAXX,MAXY: world rectangle to show; with --size the scale and "
                    "view are chosen as the map display does");
    cmd->add_option("--size", args->size, "WIDTHxHEIGHT of the output wanted for --world");
    cmd->add_option("--strip-height", o.stripHeight,
                    "rows the decoder reconstructs at a time (default 128, fewer for wide views: "
                    "a strip holds at most about 4 million samples on one thread, 400 thousand on "
                    "each of several, e.g. 64 rows for 16384 RGB pixels on one thread, 32 rows "
                    "for 4096 RGB pixels on each of several, where each tile's strips are then "
                    "evened out to the same height); taller strips take more memory")
        ->check(CLI::Range(1, 1 << 20));
    cmd->add_option("--threads", o.threads,
                    "threads decoding the view, each with its own decoder (default: one per "
                    "processor, one for views of fewer than about 256 thousand samples). The view is cut into bands of rows, about one per thread, and "
                    "views wider than 4096 pixels into column stripes of about 2048 too. PNM output is written "
                    "in place by the threads; PNG and TIFF take the bands in order, with at most "
                    "about 64 MB of them waiting. The output is the same for any count")
        ->check(CLI::Range(1, 1024));
    cmd->add_option("--deflate-level", o.deflateLevel,
                    "zlib level of PNG and TIFF output, 0 (fastest) to 9 (smallest); default 6")
        ->check(CLI::Range(0, 9));
    cmd->add_flag("-q,--quiet", o.quiet, "no progress bar");
    cmd->callback([args] { runDecodeCommand(*args); });
});

}  // namespace

}  // namespace orvex::tool
