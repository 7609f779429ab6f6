// Cutting subbands into blocks and blocks into code blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/region.h"

namespace Vantor {

// Blocks of blockSize x blockSize coefficients tiling a subband of the given size
// from (0, 0), row by row; the last column and row are narrower or lower. They form
// a tensor grid (every block's x0 and y0 among the interval starts), which is what
// the grid-based block index needs to find them. Empty for an empty subband.
std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockSize);
// The same with blocks of blockWidth x blockHeight, every boundary after the
// first `offset` coefficients earlier (0 <= offset < the block side): the
// first column and row of blocks are that much narrower and lower, the last
// that much wider and higher, and there are as many blocks.
std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockWidth, int32_t blockHeight,
                               int32_t offset = 0);

// Images at least this wide are taken to be read mostly in regions (a map
// display's view, a GDAL block), and their layout is chosen for that: the
// block grid offset below and the lower code blocks of defaultCodeBlockSize.
constexpr int32_t kRegionImageWidth = 8192;

// How far the block boundaries of an image move back (tileBlocks' offset).
// A request whose edges lie on multiples of a power of two, as a display's
// tiles and GDAL's blocks do, needs the 2 or 3 coefficients before its first
// row and column at every level for the synthesis filters. On the plain grid
// those lie in the code blocks above and to the left, which the request then
// decodes from their first coefficient (a code block decodes only from its
// start) down to its last row: for a 1024^2 region of a 16384^2 RGB image,
// a quarter to a half of all it decoded one and two levels above the finest.
// Three coefficients back, the reach lies inside the request's own code
// blocks; its right and bottom edges then reach 6 into the next ones, which
// costs what the left edge did before and, below, only those rows. Regions
// at other places cost the same either way (on average half a code block
// above them). Measured on that image: the region 100.2 -> 97.6 M
// instructions on one thread (97.4 -> 94.4 with the code blocks below), a
// 2048 x 1024 region at scale 1 223 -> 209, the file 4 KB smaller at 0.002
// dB less.
constexpr int32_t kRegionBlockOffset = 3;
int32_t blockGridOffset(int32_t imageWidth);

// The code blocks of a block in the decoder's order (row by row), in subband
// coordinates: w x h from (x0, y0), narrower or lower at the right and bottom.
std::vector<Region> codeBlocksOf(const Region& block, int32_t codeBlockWidth,
                                 int32_t codeBlockHeight);

// Rows of the code blocks the encoder cuts its blocks into by default: one
// and two levels above the finest, and from three levels above it on; and
// their most columns from three levels above the finest on.
constexpr int32_t kNearCodeBlockRows = 128;
constexpr int32_t kFarCodeBlockRows = 32;
constexpr int32_t kFarCodeBlockColumns = 128;
// The rows of both in images of kRegionImageWidth or more.
constexpr int32_t kRegionNearCodeBlockRows = 64;
constexpr int32_t kRegionFarCodeBlockRows = 16;
// One and two levels above the finest, subbands at least this wide (images
// of 8192 pixels or more) have code blocks at most kFarCodeBlockColumns wide
// too.
constexpr int32_t kNarrowNearSubbandWidth = 2048;

// The default code-block size for blocks of blockWidth x blockHeight in a
// subband `levelsAboveFinest` levels above the finest (0: the finest level's
// three subbands; the low-pass band counts as the coarsest level's).
//
// A code block is decoded from its start up to the last coefficient a request
// wants, so a region pays for every row of a code block above its first
// wanted row, across the code block's whole width: at the coarser levels,
// where a region's filter margins reach into neighbouring blocks and a block
// is large against the region, that is most of the entropy decoding. Wide
// code blocks keep the number of code blocks a strip meets side by side; low
// ones make a decode whose strips run through this level at full height (a
// decode at this level's own scale) start or resume more of them. So the
// rows are 128 one and two levels above the finest, where such decodes are
// large, and 32 above that, where regions gain the most; there the code
// blocks are also at most 128 wide (half a default block). On a 16384^2 RGB
// image the rows (first 64) took 12 % off a 1024^2 region's instructions,
// for about 0.01 dB; the narrower code blocks then make that region 4 %
// faster on one thread and 11 % on 15 than block-wide ones, its 1/8 view as
// fast, at the same PSNR for 0.02 % more bytes (64 wide cost that view 13 %).
// 32 rows instead of 64 there take 19 % off the instructions of a 4 x 4
// region (what every band of a decode on several threads pays on top of its
// own rows) and 3 % off the 1024^2 region's, whose time on 15 threads falls
// 8 %, for 1.4 % more instructions in the 1/8 view and 0.002 dB (16 rows:
// 5.8 % more in the view).
// The finest level keeps one code block per block: it is mostly long zero
// runs, cheap to skip, and holds most of the file's blocks.
// Large images, which are mostly read in regions, have code blocks at most
// 128 wide one and two levels above the finest as well: there a region's
// entropy decoding is mostly the rest of the code blocks its margins reach
// (a 1024^2 region of a 16384^2 RGB image decoded 5.7 coefficients there per
// coefficient it used, from code blocks 256 and 512 wide). Measured on that
// image (31 interleaved runs): the region 20.1 -> 18.9 ms on one thread,
// 17.2 -> 16.5 ms on 15, the full decode 1.5 % slower on one thread and on
// 15, the 1/2 view 1.8 % faster, the 1/8 view the same, 0.002 dB less at the
// same size. Smaller images, decoded whole, keep block-wide code blocks:
// there the narrow ones cost their full decode 2-6 % (2268 x 1512 RGB and
// 4096 x 2048 grey).
// Images of kRegionImageWidth or more have code blocks half as high: 64 rows
// one and two levels above the finest, 16 from three levels above it on.
// What a small request decodes there is mostly the rows of those code blocks
// above it, and at the coarsest levels, where the data is densest, they are
// a strip's whole height many times over: so a 1024 x 68 band of a 16384^2
// RGB image (what each of 15 threads decodes of a 1024^2 region) took 19.5
// -> 15.4 M instructions, a single pixel 10.7 -> 7.7, the 1024^2 region on
// one thread 100.2 -> 97.4, and the region on 15 threads 266.6 -> 231.1 in
// all; the 1/8 view 4.6 % more (555 -> 581), the full decode as fast;
// 0.01 dB less for 14 KB more. (32 rows one and two levels above the finest lost
// 0.03 dB and gained nothing more; 16 x 64 from three levels above cost the
// 1/8 view 15 %.)
struct CodeBlockSize {
    int32_t width = 0;
    int32_t height = 0;
};
CodeBlockSize defaultCodeBlockSize(int32_t levelsAboveFinest, int32_t blockWidth,
                                   int32_t blockHeight, int32_t subbandWidth = 0,
                                   int32_t imageWidth = 0);

}  // namespace Vantor
