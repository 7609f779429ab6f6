// OrvexWriter: encodes 8-bit grey, RGB or CMYK pixels into an Orvex file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decoder/callbacks.h"
#include "encoder/block_coder.h"

namespace Vantor {

// Where the pixels lie in the world: the values the file's georeference keys hold.
struct WriterGeoreference {
    double ulX = 0.0;   // world x of the centre of the upper-left pixel
    double ulY = 0.0;   // world y of the centre of the upper-left pixel
    double resX = 1.0;  // ground size of a pixel in x
    double resY = 1.0;  // ground size of a pixel in y (positive for north-up images)
    double xRotation = 0.0;  // rotation terms, stored only when not 0
    double yRotation = 0.0;
    // Unit code of the horizontal resolution (EPSG unit codes: 9001 metre,
    // 9002 foot, 9102 degree), when known.
    std::optional<uint16_t> horizontalUnits;
    // EPSG code of the coordinate reference system, when known.
    std::optional<uint16_t> epsg;
};

struct EncodeOptions {
    int32_t levels = -1;        // resolution levels; -1 chooses defaultLevels()
    int32_t blockSize = 256;    // block side in coefficients
    // Choose each subband's block shape by rate-distortion cost at the bin
    // width found: blockSize square, squares of half and twice that side, or
    // twice as wide as high (false: blockSize squares everywhere).
    bool chooseBlockSizes = true;
    // Code-block size in every subband. 0 x 0 chooses it per level
    // (defaultCodeBlockSize: one code block per block at the finest level,
    // code blocks of 128 or 32 rows above it, half that in images at least
    // kRegionImageWidth wide, at most 128 wide from three levels above it
    // on, and from one level above it on in subbands at least 2048 wide, for
    // faster region decodes);
    // kWholeBlock x kWholeBlock stores one code block per block everywhere.
    static constexpr int32_t kWholeBlock = -1;
    int32_t codeBlockWidth = 0;
    int32_t codeBlockHeight = 0;
    // Exactly one way of choosing the quantiser's base bin width: a target ratio
    // (raw size / file size, raw = width x height x bands bytes) or the width itself.
    double targetRatio = 0.0;
    float binWidth = 0.0f;
    bool dither = true;
    // Bin widths of the chroma bands (I and Q) relative to the luma band's: about
    // the inverse square root of what their errors cost in RGB, which measured best.
    float chromaFactorI = 1.19f;
    float chromaFactorQ = 1.1f;
    // RGB input: quantise Q, then I, then Y, each aimed so as to cancel the RGB
    // error the bands quantised before it left (see yiqErrorCoupling).
    bool jointColour = true;
    // Per-subband bin widths scale as gain^(-exponent / 2) with the subband's
    // weighted synthesis gain (0: one bin width for all subbands).
    float gainExponent = 1.0f;
    QuantiserSettings quantiser;
    int32_t threads = 0;  // 0: one per processor
};

// The pixels to encode: interleaved 8-bit samples, 1 band (grey), 3 (RGB) or 4
// (CMYK), either in memory (`pixels`) or handed over row by row (`readRows`).
struct EncodeSource {
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bands = 0;
    size_t rowStride = 0;  // bytes from one row to the next; 0 means width x bands
    // Used when `pixels` is null: copies rows [first, first + count) into
    // `rows`, width x bands bytes each, back to back. The writer asks for every
    // row exactly once, top to bottom, in batches of a few MiB, so a source
    // can read or compute its image as it goes instead of holding it.
    std::function<void(int32_t first, int32_t count, uint8_t* rows)> readRows = nullptr;
    // Called once, when every row has been taken and before the transform:
    // the caller may free its pixels there (the writer holds the image as 4
    // bytes per sample from then on). Not called when the input is refused.
    std::function<void()> release = nullptr;
};

struct EncodeResult {
    uint64_t fileBytes = 0;
    float baseBinWidth = 0.0f;
    int32_t levels = 0;
    double ratio = 0.0;          // raw size / file size
    bool targetReached = true;   // false when the target ratio lay out of reach
    int32_t iterations = 0;      // codings the rate control ran
    double squaredError = 0.0;   // of the coded coefficients, weighted, summed over bands
};

class OrvexWriter {
public:
    explicit OrvexWriter(EncodeOptions options = {});

    void setGeoreference(const WriterGeoreference& geo) { geo_ = geo; }
    // One byte per band, in the input's colour space (grey, RGB or CMYK).
    void setNoData(std::vector<uint8_t> value) { noData_ = std::move(value); }
    // What the image was made from: format name ("PNG", ...), file name, size in bytes.
    void setInput(std::string format, std::string name, std::optional<double> fileBytes = {});
    // "IMAGE::CREATION_DATE"; the current UTC time (or SOURCE_DATE_EPOCH) when unset.
    void setCreationDate(std::string date) { creationDate_ = std::move(date); }
    void setProgress(ProgressFunction progress) { progress_ = std::move(progress); }
    void setInterrupt(InterruptFunction interrupt) { interrupt_ = std::move(interrupt); }

    // Encodes the image and writes the whole file to out. The file is assembled
    // in memory first, so nothing reaches `out` when coding fails. Memory: the
    // image as one float per sample, transformed in place, plus the coded
    // bytes of the current and the best coding of the rate control (and the
    // caller's pixels until `release`); throws
    // Vantor::Exception (InvalidArgumentException for bad input or options,
    // Interrupt when the interrupt function asks to stop).
    EncodeResult write(const EncodeSource& source, std::ostream& out);

    const EncodeOptions& options() const { return options_; }

private:
    EncodeOptions options_;
    std::optional<WriterGeoreference> geo_;
    std::vector<uint8_t> noData_;
    std::string inputFormat_, inputName_;
    std::optional<double> inputBytes_;
    std::string creationDate_;
    ProgressFunction progress_;
    InterruptFunction interrupt_;
};

// Version of the file format written, and of the compressor.
constexpr uint8_t kWrittenFormatVersion[3] = {1, 0, 0};
constexpr int32_t kCompressorVersion[3] = {0, 1, 0};

}  // namespace Vantor
