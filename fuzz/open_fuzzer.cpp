// Fuzz target: opens the input as an Orvex file in every memory model and
// runs the description, the metadata listing and a walk over every subband's
// blocks. Text after the last "#OXW\n" in the input is the world file beside
// the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>

#include "decoder/block_database.h"
#include "file/orvex_file.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr const char* kPath = "fuzz.orx";
constexpr const char* kWorldPath = "fuzz.OXW";
constexpr std::string_view kWorldFileSeparator = "#OXW\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvex_fuzz::applyFuzzLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto source = std::make_shared<orvex_fuzz::MemorySource>();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.rfind(kWorldFileSeparator);
    if (split != std::string_view::npos) {
        const size_t world = split + kWorldFileSeparator.size();
        source->put(kWorldPath, data + world, size - world);
        size = split;
    }
    source->put(kPath, data, size);
    const Vantor::FileSpecification spec(kPath, source);

    for (int model : {Vantor::kDBMediumModel, Vantor::kDBSmallModel, Vantor::kDBLargeModel}) {
        orvex_fuzz::runGuarded(
            [&] {
                Vantor::OrvexFile file(spec, model);
                std::ostringstream out;
                file.describe(out);
                // The listing may stop at a cell of the wrong type; describe
                // has written everything before it.
                (void)file.colorScheme();
                (void)file.noDataPixel();
                // Every subband's blocks, for a region covering the subband.
                const Vantor::DBInfo& db = file.database();
                for (int32_t s = 0; s < db.numSubbands(); ++s) {
                    const Vantor::Region all{0, db.subbandWidth(s) - 1, 0, db.subbandHeight(s) - 1};
                    if (all.x1 < 0 || all.y1 < 0) continue;
                    auto it = db.create_iterator(s, all);
                    for (int n = 0; it->current() && n < 4096; ++n) it->next();
                }
            },
            "open");
        if (source->openStreams() != 0) orvex_fuzz::fault("a stream stayed open after the file was closed");
    }
    return 0;
}
