// The encoder: colour forms, forward 9/7, quantisation with the format's dither,
// per-block Huffman coding, rate control and the file's metadata.
#include "encoder/orvex_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/format_constants.h"
#include "encoder/block_layout.h"
#include "encoder/block_writer.h"
#include "encoder/forward_color.h"
#include "encoder/forward_transform.h"
#include "encoder/level_plan.h"
#include "encoder/metadata_writer.h"
#include "encoder/parallel_for.h"
#include "encoder/subband_gain.h"

namespace Vantor {

namespace {

// Largest index the quantiser may need, with room for the dither and rounding.
constexpr double kIndexHeadroom = 32000.0;
// Rate control: stop within this fraction of the target size.
constexpr double kRateTolerance = 0.005;
constexpr int kMaxRateIterations = 24;
constexpr float kFirstBinWidth = 4.0f;
// d log(size) / d log(bin width) where the rate control has not measured it,
// and the flattest measured slope it trusts.
constexpr double kTypicalSizeSlope = -1.2;
constexpr double kSteepestSizeSlope = -0.05;
// Steps towards the target before it is bracketed go this much farther than
// the slope says, and change the bin width by a factor between these.
constexpr double kBracketOvershoot = 1.15;
constexpr double kSmallestStep = 1.01;
constexpr double kLargestStep = 16.0;
// Block sides the format and the options allow.
constexpr int32_t kMinBlockSide = 8;
constexpr int32_t kMaxBlockSide = 65535;

[[noreturn]] void badOption(const std::string& what) { throw InvalidArgumentException(what); }

// Dither offsets of a subband: spread over the table so that subbands do not
// share a pattern.
DitherOffsets ditherOffsetsOf(int32_t subband) {
    return DitherOffsets{uint8_t((subband * 41 + 17) % format::kDitherSize),
                         uint8_t((subband * 73 + 5) % format::kDitherSize)};
}

std::string currentDate() {
    std::time_t t = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        const long long v = std::strtoll(epoch, &end, 10);
        if (end && *end == '\0' && v >= 0) t = std::time_t(v);
    }
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Rows of 8-bit input converted per batch when a row source hands them over.
constexpr size_t kRowBatchBytes = size_t(4) << 20;
// Rows converted per work item.
constexpr int32_t kConvertChunk = 16;

struct BlockShape {
    int32_t width = 0, height = 0;
};

// What one coding pass needs: the coefficients and where the blocks lie.
struct Transformed {
    int32_t bands = 0;
    // [band]: the band's plane, which the transform leaves holding every
    // subband. Left uninitialised: the conversion writes every sample.
    std::vector<std::unique_ptr<float[]>> storage;
    // [band][subband]: each file subband, weighted, within its band's storage.
    std::vector<std::vector<SubbandView>> planes;
    // [subband]: block supports, and the side of the tiling they come from.
    std::vector<std::vector<Region>> blocks;
    std::vector<BlockShape> sides;
};

using CodedBlockBands = std::vector<BandCoding>;

// Bytes and rate-distortion cost of a block or a subband.
struct BlockCost {
    double bytes = 0.0;
    double cost = 0.0;
};

// A whole coding of the image at one base bin width.
struct Coding {
    FileContent content;
    uint64_t bytes = 0;
    double squaredError = 0.0;  // summed over bands, in coded units
    std::vector<BlockCost> subbandCosts;  // [subband]
};

struct Unit {
    int32_t subband;
    int32_t block;
};

// Counts the bytes written to it, for sizing a file without keeping it.
class CountingBuffer : public std::streambuf {
public:
    uint64_t count() const { return count_; }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) ++count_;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count_ += uint64_t(n);
        return n;
    }

private:
    uint64_t count_ = 0;
};

uint64_t fileSizeOf(const FileContent& content) {
    CountingBuffer counter;
    std::ostream out(&counter);
    writeOrvexFile(out, content);
    return counter.count();
}

}  // namespace

OrvexWriter::OrvexWriter(EncodeOptions options) : options_(options) {}

void OrvexWriter::setInput(std::string format, std::string name, std::optional<double> fileBytes) {
    inputFormat_ = std::move(format);
    inputName_ = std::move(name);
    inputBytes_ = fileBytes;
}

EncodeResult OrvexWriter::write(const EncodeSource& source, std::ostream& out) {
    const EncodeOptions& o = options_;
    auto progress = [&](double f) {
        if (progress_) progress_(float(std::clamp(f, 0.0, 1.0)));
    };
    auto checkInterrupt = [&] {
        if (interrupt_ && interrupt_()) throw Interrupt();
    };

    // Input and options.
    if (!source.pixels && !source.readRows) throw InvalidArgumentException("no pixels to encode");
    if (source.bands != 1 && source.bands != 3 && source.bands != 4)
        badOption("an image to encode must have 1 (grey), 3 (RGB) or 4 (CMYK) bands, not " +
                  std::to_string(source.bands));
    if (source.width <= 0 || source.height <= 0)
        badOption("an image to encode must be at least 1 x 1 pixels, not " +
                  std::to_string(source.width) + " x " + std::to_string(source.height));
    const size_t stride =
        source.rowStride ? source.rowStride : size_t(source.width) * size_t(source.bands);
    if (stride < size_t(source.width) * size_t(source.bands))
        badOption("the row stride is shorter than a row of pixels");
    const int32_t most = maxExactLevels(source.width, source.height);
    const int32_t levels = o.levels < 0 ? defaultLevels(source.width, source.height) : o.levels;
    if (levels > most)
        badOption(std::to_string(levels) + " levels are too many for a " +
                  std::to_string(source.width) + " x " + std::to_string(source.height) +
                  " image: at most " + std::to_string(most) +
                  " keep every level below the coarsest at least 5 pixels wide and high");
    if (o.blockSize < kMinBlockSide || o.blockSize > kMaxBlockSide)
        badOption("the block size must lie between 8 and 65535, not " + std::to_string(o.blockSize));
    const bool perLevelCodeBlocks = o.codeBlockWidth == 0 && o.codeBlockHeight == 0;
    const bool wholeBlockCodeBlocks =
        o.codeBlockWidth == EncodeOptions::kWholeBlock && o.codeBlockHeight == EncodeOptions::kWholeBlock;
    if (!perLevelCodeBlocks && !wholeBlockCodeBlocks &&
        (o.codeBlockWidth < 1 || o.codeBlockHeight < 1 || o.codeBlockWidth > o.blockSize ||
         o.codeBlockHeight > o.blockSize))
        badOption("the code-block size must lie between 1 and the block size");
    const bool byRatio = o.targetRatio > 0.0;
    const bool byWidth = o.binWidth > 0.0f;
    if (byRatio == byWidth)
        badOption("give either a target compression ratio or a bin width");
    if (byRatio && !(std::isfinite(o.targetRatio) && o.targetRatio >= 1.0))
        badOption("the compression ratio must be at least 1");
    if (byWidth && !std::isfinite(o.binWidth)) badOption("the bin width must be finite");
    for (float f : {o.chromaFactorI, o.chromaFactorQ})
        if (!(f > 0.0f) || !std::isfinite(f)) badOption("the chroma bin-width factors must be positive");
    if (!noData_.empty() && noData_.size() != size_t(source.bands))
        badOption("the no-data value needs " + std::to_string(source.bands) + " samples, not " +
                  std::to_string(noData_.size()));
    const int32_t threads = threadsFor(o.threads);

    // Colour planes, row by row from the 8-bit input, then the forward
    // transform in place, band by band.
    progress(0.0);
    Transformed tf;
    tf.bands = source.bands;
    const size_t planeSamples =
        checkedSize({source.width, source.height}, sizeof(float), "image planes", "the encoder") /
        sizeof(float);
    tf.storage.resize(size_t(source.bands));
    try {
        for (std::unique_ptr<float[]>& band : tf.storage) band.reset(new float[planeSamples]);
    } catch (const std::bad_alloc&) {
        throw Exception("not enough memory for the encoder's image planes: " +
                        std::to_string(source.width) + " x " + std::to_string(source.height) +
                        " x " + std::to_string(source.bands) + " samples need " +
                        std::to_string(planeSamples * sizeof(float) * size_t(source.bands) >> 20) +
                        " MiB");
    }
    auto convertRows = [&](const uint8_t* first, size_t rowBytes, int32_t y0, int32_t count) {
        const size_t chunks = (size_t(count) + kConvertChunk - 1) / kConvertChunk;
        parallelFor(chunks, threads, interrupt_, [&](size_t chunk, size_t) {
            std::vector<float*> out(size_t(source.bands));
            const int32_t end = std::min(count, int32_t(chunk + 1) * kConvertChunk);
            for (int32_t r = int32_t(chunk) * kConvertChunk; r < end; ++r) {
                const size_t at = size_t(y0 + r) * size_t(source.width);
                for (int32_t b = 0; b < source.bands; ++b) out[size_t(b)] = tf.storage[size_t(b)].get() + at;
                toFileRow(first + size_t(r) * rowBytes, source.width, source.bands, out.data());
            }
        });
    };
    if (source.pixels) {
        convertRows(source.pixels, stride, 0, source.height);
    } else {
        const size_t rowBytes = size_t(source.width) * size_t(source.bands);
        const int32_t batch =
            int32_t(std::clamp<size_t>(kRowBatchBytes / rowBytes, 1, size_t(source.height)));
        std::vector<uint8_t> rows(size_t(batch) * rowBytes);
        for (int32_t y = 0; y < source.height; y += batch) {
            const int32_t n = std::min(batch, source.height - y);
            source.readRows(y, n, rows.data());
            convertRows(rows.data(), rowBytes, y, n);
            progress(0.04 * double(y + n) / double(source.height));
        }
    }
    if (source.release) source.release();
    checkInterrupt();
    progress(0.04);
    tf.planes.resize(size_t(source.bands));
    for (int32_t b = 0; b < source.bands; ++b) {
        tf.planes[size_t(b)] = forwardTransformInPlace(
            tf.storage[size_t(b)].get(), source.width, source.height, size_t(source.width), levels,
            threads, interrupt_, [&](float f) {
                progress(0.04 + 0.11 * (double(b) + double(f)) / double(source.bands));
            });
    }
    checkInterrupt();
    progress(0.15);
    const int32_t subbands = int32_t(format::subbandCount(levels));
    const int32_t gridOffset = blockGridOffset(source.width);
    auto tilingOf = [&](int32_t s, BlockShape side) {
        const SubbandView& p = tf.planes[0][size_t(s)];
        return tileBlocks(p.width, p.height, side.width, side.height, gridOffset);
    };
    tf.blocks.resize(size_t(subbands));
    tf.sides.assign(size_t(subbands), BlockShape{o.blockSize, o.blockSize});
    for (int32_t s = 0; s < subbands; ++s) tf.blocks[size_t(s)] = tilingOf(s, tf.sides[size_t(s)]);
    std::vector<float> bandFactor(size_t(source.bands), 1.0f);
    if (source.bands >= 3) {
        bandFactor[1] = o.chromaFactorI;
        bandFactor[2] = o.chromaFactorQ;
    }
    // Joint colour quantisation for RGB: coding order Q, I, Y, and rate-distortion
    // trade-offs scaled by what an error of each plane costs in RGB.
    const bool joint = o.jointColour && source.bands == 3;
    const YiqErrorCoupling& coupling = yiqErrorCoupling();
    std::vector<QuantiserSettings> bandSettings(size_t(source.bands), o.quantiser);
    if (joint)
        for (int32_t b = 0; b < 3; ++b)
            bandSettings[size_t(b)].lambda = float(o.quantiser.lambda / coupling.weight[b]);
    // Bin widths per subband in inverse proportion to the square root of its
    // gain, so that a unit of bin width costs the same error everywhere.
    std::vector<double> subbandFactor(size_t(subbands), 1.0);
    for (int32_t s = 0; s < subbands; ++s)
        subbandFactor[size_t(s)] = std::pow(weightedSynthesisGain(s, levels), -0.5 * o.gainExponent);

    // The smallest base bin width whose indices the streams can carry.
    double minBase = 1e-6;
    for (int32_t b = 0; b < source.bands; ++b) {
        for (int32_t s = 0; s < subbands; ++s) {
            float peak = 0.0f;
            const SubbandView& p = tf.planes[size_t(b)][size_t(s)];
            for (int32_t y = 0; y < p.height; ++y)
                for (int32_t x = 0; x < p.width; ++x) peak = std::max(peak, std::fabs(p.row(y)[x]));
            minBase = std::max(minBase, double(peak) / (kIndexHeadroom * bandFactor[size_t(b)] *
                                                        subbandFactor[size_t(s)]));
        }
    }

    // Metadata first: its size is part of the file size the rate control aims at.
    MetadataWriter md;
    md.addValue<uint32_t>("IMAGE::WIDTH", uint32_t(source.width));
    md.addValue<uint32_t>("IMAGE::HEIGHT", uint32_t(source.height));
    md.addValue<uint16_t>("IMAGE::BITS_PER_SAMPLE", 8);
    md.addValue<uint32_t>("IMAGE::DATA_TYPE", 0);  // unsigned 8-bit samples
    if (geo_) {
        md.add<double>("IMAGE::XY_ORIGIN", {geo_->ulX, geo_->ulY});
        md.addValue<double>("IMAGE::X_RESOLUTION", geo_->resX);
        md.addValue<double>("IMAGE::Y_RESOLUTION", geo_->resY);
        if (geo_->xRotation != 0.0 || geo_->yRotation != 0.0) {
            md.addValue<double>("IMAGE::X_ROTATION", geo_->xRotation);
            md.addValue<double>("IMAGE::Y_ROTATION", geo_->yRotation);
        }
        if (geo_->horizontalUnits) md.addValue<uint16_t>("IMAGE::HORIZONTAL_UNITS", *geo_->horizontalUnits);
        if (geo_->epsg) md.addValue<uint16_t>("GEO::ProjectedCSTypeGeoKey", *geo_->epsg);
    }
    if (!noData_.empty()) md.add<uint8_t>("IMAGE::NO_DATA_VALUE", noData_);
    if (!o.dither) md.addValue<uint8_t>("IMAGE::NO_DITHER", 0);
    if (!inputFormat_.empty()) md.addStrings("IMAGE::INPUT_FORMAT", {inputFormat_}, {});
    if (!inputName_.empty()) md.addString("IMAGE::INPUT_NAME", inputName_);
    if (inputBytes_) md.addValue<double>("IMAGE::INPUT_FILE_SIZE", *inputBytes_);
    md.addString("IMAGE::CREATION_DATE", creationDate_.empty() ? currentDate() : creationDate_);
    md.add<int32_t>("IMAGE::COMPRESSION_VERSION",
                    {kCompressorVersion[0], kCompressorVersion[1], kCompressorVersion[2]});
    if (byRatio) md.addValue<float>("IMAGE::TARGET_COMPRESSION_RATIO", float(o.targetRatio));
    md.addValue<uint32_t>("IMAGE::COMPRESSION_NLEV", uint32_t(levels));
    md.addValue<uint32_t>("IMAGE::COMPRESSION_BLOCK_SIZE", uint32_t(o.blockSize));
    const std::vector<unsigned char> mdBytes = md.bytes();
    const std::vector<uint8_t> metadata(mdBytes.begin(), mdBytes.end());

    HeaderFacts facts;
    facts.width = source.width;
    facts.height = source.height;
    facts.bands = source.bands;
    facts.levels = levels;
    facts.version = {kWrittenFormatVersion[0], kWrittenFormatVersion[1], kWrittenFormatVersion[2]};

    std::vector<Unit> units;
    auto listUnits = [&] {
        units.clear();
        for (int32_t s = 0; s < subbands; ++s)
            for (int32_t k = 0; k < int32_t(tf.blocks[size_t(s)].size()); ++k) units.push_back({s, k});
    };
    listUnits();
    struct WorkerScratch {
        BlockScratch block;
        std::vector<float> errorI, errorQ, shift;
    };
    std::vector<WorkerScratch> scratch(static_cast<size_t>(threads));  // one per worker

    // What an error of each band costs in the output, relative to band 0.
    std::vector<double> errorWeight(size_t(source.bands), 1.0);
    if (joint)
        for (int32_t b = 0; b < 3; ++b) errorWeight[size_t(b)] = coupling.weight[b];

    // Codes every band of one block of subband s at a base bin width, and
    // adds to `cost` its bytes (block record, band headers, streams) and its
    // rate-distortion cost: the weighted squared error plus lambda x w^2 per
    // bit, in the units of band 0.
    auto codeBlock = [&](int32_t s, BlockShape side, const Region& support, double base,
                         WorkerScratch& ws, BlockCost& cost) {
        CodeBlockSize cb{o.codeBlockWidth, o.codeBlockHeight};
        if (wholeBlockCodeBlocks) cb = {side.width, side.height};
        if (perLevelCodeBlocks)
            cb = defaultCodeBlockSize(levelsAboveFinest(s, levels), side.width, side.height,
                                      tf.planes[0][size_t(s)].width, source.width);
        const int32_t cbw = cb.width, cbh = cb.height;
        CodedBlockBands blk(static_cast<size_t>(tf.bands));
        const size_t n = size_t(support.width()) * size_t(support.height());
        double j = 0.0;
        bool any = false;
        for (int32_t i = 0; i < tf.bands; ++i) {
            const int32_t b = joint ? 2 - i : i;
            const SubbandView& p = tf.planes[size_t(b)][size_t(s)];
            const float w = float(base * bandFactor[size_t(b)] * subbandFactor[size_t(s)]);
            std::optional<DitherOffsets> d;
            if (o.dither && b == 0) d = ditherOffsetsOf(s);
            JointTerms jt;
            if (joint) {
                if (b == 2) jt.error = &ws.errorQ;
                if (b == 1) {
                    jt.error = &ws.errorI;
                    ws.shift.resize(n);
                    for (size_t k = 0; k < n; ++k) ws.shift[k] = float(coupling.iFromQ * ws.errorQ[k]);
                    jt.shift = ws.shift.data();
                }
                if (b == 0) {
                    for (size_t k = 0; k < n; ++k)
                        ws.shift[k] = float(coupling.yFromI * ws.errorI[k] + coupling.yFromQ * ws.errorQ[k]);
                    jt.shift = ws.shift.data();
                }
            }
            BandCoding& band = blk[size_t(b)];
            band = codeBand(p.data, int32_t(p.stride), support, w, d, cbw, cbh,
                            bandSettings[size_t(b)], ws.block, jt);
            const double bytes =
                band.empty() ? 0.0
                             : double(band.streamBytes() +
                                      size_t(bandHeaderSize(int64_t(band.content.table.values.size()),
                                                            int64_t(band.content.codeBlocks.size()))));
            j += errorWeight[size_t(b)] *
                 (band.squaredError + double(bandSettings[size_t(b)].lambda) * double(w) * double(w) * 8.0 * bytes);
            cost.bytes += bytes;
            any |= !band.empty();
        }
        const double w0 = base * subbandFactor[size_t(s)];
        const double recordBytes = any ? double(subbandHeaderSize(1, tf.bands) - 8) : 0.0;
        cost.bytes += recordBytes;
        cost.cost += j + double(o.quantiser.lambda) * w0 * w0 * 8.0 * recordBytes;
        return blk;
    };

    // One whole coding at a base bin width; blocks with nothing in any band are
    // left out of the file.
    auto codeAll = [&](double base) {
        std::vector<std::vector<CodedBlockBands>> coded(static_cast<size_t>(subbands));
        for (int32_t s = 0; s < subbands; ++s) coded[size_t(s)].resize(tf.blocks[size_t(s)].size());
        std::vector<BlockCost> costs(units.size());
        parallelFor(units.size(), threads, interrupt_, [&](size_t i, size_t worker) {
            const Unit u = units[i];
            coded[size_t(u.subband)][size_t(u.block)] =
                codeBlock(u.subband, tf.sides[size_t(u.subband)],
                          tf.blocks[size_t(u.subband)][size_t(u.block)], base, scratch[worker], costs[i]);
        });
        Coding c;
        c.subbandCosts.resize(size_t(subbands));
        for (size_t i = 0; i < units.size(); ++i) {
            c.subbandCosts[size_t(units[i].subband)].cost += costs[i].cost;
            c.subbandCosts[size_t(units[i].subband)].bytes += costs[i].bytes;
        }
        c.content.header = facts;
        c.content.metadata = metadata;
        c.content.subbands.resize(size_t(subbands));
        for (int32_t s = 0; s < subbands; ++s) {
            SubbandContent& sc = c.content.subbands[size_t(s)];
            if (o.dither) {
                const DitherOffsets d = ditherOffsetsOf(s);
                sc.ditherX = d.a;
                sc.ditherY = d.b;
            }
            for (size_t k = 0; k < coded[size_t(s)].size(); ++k) {
                CodedBlockBands& blk = coded[size_t(s)][k];
                BlockContent bc;
                bc.support = tf.blocks[size_t(s)][k];
                bool any = false;
                for (BandCoding& band : blk) {
                    c.squaredError += band.squaredError;
                    any |= !band.empty();
                    bc.bands.push_back(std::move(band.content));
                }
                if (any) sc.blocks.push_back(std::move(bc));
            }
        }
        c.bytes = fileSizeOf(c.content);
        return c;
    };

    // Block shapes per subband: the nominal square, squares of half and twice
    // its side, and the rectangle twice as wide as high, each coded at the
    // base bin width of `current` (a coding with the present tiling) and the
    // cheapest in rate-distortion cost kept. Small blocks let
    // a band be left out (no data, no dither) where a region has nothing worth
    // its bits; large ones spend fewer bytes on tables and headers. Blocks
    // taller than wide are not offered: a decode strip meets every column of
    // code blocks of a level, so narrow blocks multiply the code blocks each
    // strip starts or resumes (with the default code blocks, a whole decode
    // of a 16384^2 RGB mosaic then starts or resumes 31 000 code blocks
    // instead of 52 000, a 1/8 thumbnail 1 300 instead of 2 400, for about
    // 0.005 dB). Returns whether a tiling changed, and by how many bytes that
    // changes the file.
    struct TilingChange {
        bool changed = false;
        double bytes = 0.0;
    };
    auto chooseBlockSides = [&](const Coding& current, double base) {
        struct Candidate {
            int32_t subband;
            BlockShape side;
            std::vector<Region> blocks;
            BlockCost cost;
        };
        std::vector<Candidate> candidates;
        for (int32_t s = 0; s < subbands; ++s) {
            const size_t first = candidates.size();
            const int32_t half = o.blockSize / 2, twice = 2 * o.blockSize;
            const BlockShape shapes[] = {{half, half}, {twice, twice}, {twice, half}};
            for (BlockShape side : shapes) {
                if (std::min(side.width, side.height) < kMinBlockSide || std::max(side.width, side.height) > kMaxBlockSide) continue;
                std::vector<Region> blocks = tilingOf(s, side);
                bool seen = blocks == tf.blocks[size_t(s)];
                for (size_t c = first; c < candidates.size(); ++c) seen |= candidates[c].blocks == blocks;
                if (!seen) candidates.push_back({s, side, std::move(blocks), {}});
            }
        }
        struct Item {
            size_t candidate, block;
        };
        std::vector<Item> items;
        for (size_t c = 0; c < candidates.size(); ++c)
            for (size_t k = 0; k < candidates[c].blocks.size(); ++k) items.push_back({c, k});
        std::vector<BlockCost> costs(items.size());
        parallelFor(items.size(), threads, interrupt_, [&](size_t i, size_t worker) {
            const Candidate& c = candidates[items[i].candidate];
            codeBlock(c.subband, c.side, c.blocks[items[i].block], base, scratch[worker], costs[i]);
        });
        for (size_t i = 0; i < items.size(); ++i) {
            candidates[items[i].candidate].cost.cost += costs[i].cost;
            candidates[items[i].candidate].cost.bytes += costs[i].bytes;
        }
        TilingChange change;
        for (size_t c = 0; c < candidates.size();) {
            const int32_t s = candidates[c].subband;
            BlockCost now = current.subbandCosts[size_t(s)];
            size_t chosen = candidates.size();
            for (; c < candidates.size() && candidates[c].subband == s; ++c)
                if (candidates[c].cost.cost < now.cost) {
                    now = candidates[c].cost;
                    chosen = c;
                }
            if (chosen < candidates.size()) {
                change.changed = true;
                change.bytes += candidates[chosen].cost.bytes - current.subbandCosts[size_t(s)].bytes;
                tf.blocks[size_t(s)] = std::move(candidates[chosen].blocks);
                tf.sides[size_t(s)] = candidates[chosen].side;
            }
        }
        if (change.changed) listUnits();
        return change;
    };

    EncodeResult result;
    result.levels = levels;
    Coding best;
    double bestBase = 0.0;
    if (byWidth) {
        if (double(o.binWidth) < minBase)
            badOption("the bin width " + std::to_string(o.binWidth) +
                      " is too small for this image: its coefficients would overflow the "
                      "16-bit indices of the format; the smallest usable is " +
                      std::to_string(minBase));
        best = codeAll(o.binWidth);
        bestBase = o.binWidth;
        result.iterations = 1;
        progress(0.5);
        if (o.chooseBlockSizes && chooseBlockSides(best, o.binWidth).changed) {
            progress(0.7);
            best = codeAll(o.binWidth);
            ++result.iterations;
        }
        progress(0.9);
    } else {
        const double raw = double(source.width) * double(source.height) * double(source.bands);
        const double target = raw / o.targetRatio;
        auto miss = [&](const Coding& c) { return std::fabs(double(c.bytes) - target); };
        // Search on log(bin width) against log(size) from `start`: steps along
        // the slope of the size (measured from the last two codings, else a
        // typical one) until the target is bracketed, then secant steps inside
        // the bracket. The size falls as the bin width grows. `slope` receives
        // d log(size) / d log(bin width) as last measured. Returns the coding
        // closest to the target.
        auto search = [&](double start, double progressFrom, double progressTo,
                          double& chosenBase, double& slope) {
            Coding closest;
            bool have = false;
            double lo = 0, hi = 0;          // bin widths bracketing the target
            double sizeLo = 0, sizeHi = 0;  // sizes at lo (above target) and hi (below)
            double base = start;
            double previousBase = 0, previousSize = 0;
            for (int it = 0; it < kMaxRateIterations; ++it) {
                Coding c = codeAll(base);
                ++result.iterations;
                progress(progressFrom + (progressTo - progressFrom) * std::min(1.0, double(it + 1) / 12.0));
                const double size = double(c.bytes);
                if (!have || miss(c) < miss(closest)) {
                    closest = std::move(c);
                    chosenBase = base;
                    have = true;
                }
                if (std::fabs(size - target) <= kRateTolerance * target) break;
                if (previousBase > 0 && previousBase != base && previousSize != size) {
                    const double measured = (std::log(size) - std::log(previousSize)) /
                                            (std::log(base) - std::log(previousBase));
                    if (measured < kSteepestSizeSlope) slope = measured;
                }
                previousBase = base;
                previousSize = size;
                if (size > target) {
                    lo = base;
                    sizeLo = size;
                } else {
                    hi = base;
                    sizeHi = size;
                }
                double nextBase;
                if (lo > 0 && hi > 0) {
                    if (hi / lo < 1.0 + 1e-5) break;
                    // Secant in log-log, kept well inside the bracket.
                    const double t = (std::log(sizeLo) - std::log(target)) /
                                     std::max(1e-12, std::log(sizeLo) - std::log(sizeHi));
                    const double f = std::clamp(t, 0.1, 0.9);
                    nextBase = std::exp(std::log(lo) + f * (std::log(hi) - std::log(lo)));
                } else {
                    // Along the slope, a little beyond the target so that the
                    // next coding brackets it.
                    const double k = slope < kSteepestSizeSlope ? slope : kTypicalSizeSlope;
                    const double factor = std::clamp(
                        std::exp(kBracketOvershoot * (std::log(target) - std::log(size)) / k),
                        1.0 / kLargestStep, kLargestStep);
                    if (lo > 0) {
                        nextBase = base * std::max(factor, kSmallestStep);
                        if (nextBase > 1e7) break;  // nothing left to drop: out of reach
                    } else {
                        if (base <= minBase) break;  // the finest bin width is still too small a file
                        nextBase = std::max(base * std::min(factor, 1.0 / kSmallestStep), minBase);
                    }
                }
                checkInterrupt();
                base = nextBase;
            }
            return closest;
        };
        double slope = kTypicalSizeSlope;
        best = search(std::max(double(kFirstBinWidth), minBase), 0.15,
                      o.chooseBlockSizes ? 0.6 : 0.9, bestBase, slope);
        if (o.chooseBlockSizes) {
            progress(0.65);
            const TilingChange change = chooseBlockSides(best, bestBase);
            if (change.changed) {
                // Search again from where the new tiling's size should meet the target.
                const double predicted = std::max(1.0, double(best.bytes) + change.bytes);
                const double k = slope < kSteepestSizeSlope ? slope : kTypicalSizeSlope;
                const double start = std::max(
                    minBase, bestBase * std::exp((std::log(target) - std::log(predicted)) / k));
                double base = start;
                Coding again = search(start, 0.7, 0.9, base, slope);
                // Large blocks make the size jump where a band comes or goes, so
                // the new tiling may land a little farther from the target: it
                // is kept unless that is more than twice the tolerance and
                // farther than before.
                if (miss(again) <= 2 * kRateTolerance * target || miss(again) < miss(best)) {
                    best = std::move(again);
                    bestBase = base;
                }
            }
        }
        result.targetReached = miss(best) <= 0.03 * target;
    }

    checkInterrupt();
    writeOrvexFile(out, best.content);
    if (!out) throw Exception("Error: writing the encoded image failed.");
    progress(1.0);
    result.fileBytes = best.bytes;
    result.baseBinWidth = float(bestBase);
    result.ratio = double(source.width) * double(source.height) * double(source.bands) /
                   double(best.bytes);
    result.squaredError = best.squaredError;
    return result;
}

}  // namespace Vantor
