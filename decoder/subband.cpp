// Subband tree construction, leaf walk, weights and the strip-sharing operations.
#include "decoder/subband.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/format_constants.h"

namespace Vantor {

namespace {

// Builds a tree of wavelet bands for a requested area, and cuts and refills such trees so that
// strips can share decoded rows. The constructor derives each node's size and weight from its
// parent, recurses, and numbers the leaves once the root is complete. intersect keeps the part of
// tree a that b also covers, and difference describes the rows of a below b. copy and takeShared
// bring such parts into another tree, takeShared also by letting the rest tree write into that
// tree's storage.
const char* const kBogusSupport = "Error: bogus image support specified.";
const char* const kScaleOutOfRange =
    "Error: incompatible scale parameter input for image synthesis.\n"
    " scale is less than 0 or greater than nlev\n";
const char* const kScaleAboveLevels =
    "Error: incompatible scale parameter input for image synthesis.\n"
    " scale is greater than the nlev\n";

// Integer division truncates toward zero, so negative values need their own branch: -3 gives -1
// here and -2 in floorDiv2. childRange gets them near the left or top edge.
int64_t ceilDiv2(int64_t v) { return v >= 0 ? (v + 1) / 2 : -((-v) / 2); }
int64_t floorDiv2(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// One direction of the child-support rule.
void childRange(int32_t lo, int32_t hi, int off, int32_t childFull, int32_t& outLo,
                int32_t& outHi) {
    // Parent range 10 to 20 needs 4 to 11 in the low-pass child and 3 to 11 in the high-pass one.
    // The 64-bit steps keep bounds near the int32_t limits from overflowing.
    int64_t l = off == 0 ? ceilDiv2(int64_t(lo) - 3) : ceilDiv2(int64_t(lo) - 5);
    int64_t h = floorDiv2(int64_t(hi) + 3);
    // Widens to five samples: a parent range of just 10 gives 4 to 6, stretched to 8. This
    // precedes the edge clamps, so a range at a border can end up shorter.
    if (h < l + 4) h = l + 4;
    if (l < 0) l = 0;
    if (h >= childFull) h = int64_t(childFull) - 1;
    outLo = int32_t(l);
    outHi = int32_t(h);
}

// Full size of a child in one direction: low-pass (off 0) rounds up, high-pass down.
int32_t childFull(int32_t parentFull, int off) {
    // The two halves add up to the parent: 5 splits into 3 and 2.
    return off == 0 ? int32_t((int64_t(parentFull) + 1) / 2) : parentFull / 2;
}

// Position of a child in the leaf order (0,0), (1,0), (0,1), (1,1).
constexpr int kOrderX[4] = {0, 1, 0, 1};
// Leaf numbers, next_leaf and the remainder in leafWeight all rest on this order, so it cannot
// change in one place alone.
constexpr int kOrderY[4] = {0, 0, 1, 1};

}  // namespace

float rootWeight(int32_t scale) {
    // Negative scales use a single power; the others multiply step by step in float, so the
    // rounding of every step is part of the result.
    if (scale < 0) return float(std::pow(format::kScaleWeightExact, double(scale)));
    float w = 1.0f;
    // The product reaches infinity after a few hundred steps and stays there,
    // so longer loops cannot change it.
    for (int32_t s = 0; s < scale && s < 400; ++s) w = w * format::kScaleWeight;
    return w;
}

float childWeight(float parentWeight, int xoff, int yoff) {
    const double fx = xoff == 0 ? format::kLowPassWeight : format::kHighPassWeight;
    const double fy = yoff == 0 ? format::kLowPassWeight : format::kHighPassWeight;
    return float(double(parentWeight) * fx * fy);
}

// Gives the weight of a leaf from its number, without a tree. Number 0 is the deepest low-pass
// band, the next three share its level, and each further group of three is one level shallower.
// With nlev 3 and scale 0, number 4 lies at level 2: the loop makes one low-pass step, then
// remainder 0 picks the (1,0) child.
float leafWeight(int32_t number, int32_t nlev, int32_t scale) {
    // Walk the chain of low-pass nodes from the root down to the parent of the
    // leaf, exactly as the tree forms its weights.
    int32_t leafLevel = number == 0 ? nlev : nlev - (number - 1) / 3;
    float w = rootWeight(scale);
    for (int32_t l = scale + 1; l < leafLevel; ++l) w = childWeight(w, 0, 0);
    if (number == 0) return leafLevel > scale ? childWeight(w, 0, 0) : w;
    int k = (number - 1) % 3;  // (1,0), (0,1), (1,1)
    return childWeight(w, k == 1 ? 0 : 1, k == 0 ? 0 : 1);
}

Region childSupport(const Region& p, int xoff, int yoff, int32_t childFullWidth,
                    int32_t childFullHeight) {
    Region r;
    childRange(p.x0, p.x1, xoff, childFullWidth, r.x0, r.x1);
    childRange(p.y0, p.y1, yoff, childFullHeight, r.y0, r.y1);
    return r;
}

void Subband::setArrayPart(int32_t bands) {
    num_bands = bands;
    width = support ? support->width() : 0;
    height = support ? support->height() : 0;
    col_step = 1;
    row_step = width;
}

Subband::Subband(Bare, int32_t bands, bool mag, Subband* par, const std::optional<Region>& sup)
    : support(sup), parent(par), magnify(mag ? 1 : 0) {
    setArrayPart(bands);
}

// Carries over a's number and weight, so a cut-down leaf still stands for the same band. Children
// and band data are left to the caller.
std::unique_ptr<Subband> Subband::bareLike(const Subband* a, Subband* parent,
                                           const std::optional<Region>& support) {
    std::unique_ptr<Subband> n(new Subband(Bare{}, a->num_bands, a->magnify != 0, parent, support));
    n->number = a->number;
    n->weight = a->weight;
    n->fullWidth = a->fullWidth;
    n->fullHeight = a->fullHeight;
    n->level = a->level;
    n->organisation = a->organisation;
    return n;
}

Subband::Subband(int32_t imageWidth, int32_t imageHeight, int32_t bands, int32_t nlev,
                 int32_t scale, const Region& sup, bool mag, Subband* par, int xoff, int yoff)
    : parent(par), magnify(mag ? 1 : 0) {
    if (!par) {
        if (nlev < 0 || nlev > decodeLimits().maxLevels)
            throw Exception("Error: " + std::to_string(nlev) +
                            " resolution levels are outside the supported range 0 to " +
                            std::to_string(decodeLimits().maxLevels) + ".");
        if (bands < 1 || bands > decodeLimits().maxBands)
            throw Exception("Error: " + std::to_string(bands) +
                            " bands are outside the supported range 1 to " +
                            std::to_string(decodeLimits().maxBands) + ".");
    }
    // Array part: sizes follow the support as given; no storage yet.
    num_bands = bands;
    // The span is taken in 64 bits because 0 to 2147483647 would overflow by one. A reversed range
    // yields 0 here and is rejected further down.
    width = int32_t(std::clamp<int64_t>(int64_t(sup.x1) - sup.x0 + 1, 0, INT32_MAX));
    height = int32_t(std::clamp<int64_t>(int64_t(sup.y1) - sup.y0 + 1, 0, INT32_MAX));
    col_step = 1;
    row_step = width;

    if (par) {
        // High-pass children are passed scale nlev, so the level must come from the parent rather
        // than from scale.
        level = par->level + 1;
        weight = childWeight(par->weight, xoff, yoff);
        fullWidth = childFull(par->fullWidth, xoff);
        fullHeight = childFull(par->fullHeight, yoff);
    } else {
        level = scale;
        weight = rootWeight(scale);
        int64_t fw = imageWidth, fh = imageHeight;
        if (magnify && scale < 0) {
            // Sizes at deep magnifications do not fit the 32-bit band sizes.
            const int64_t limit = std::numeric_limits<int32_t>::max();
            const int64_t shift = -int64_t(scale);
            // The shift is tested first, as it keeps the shifts that follow within int64_t: a
            // 31-bit size moved by 31 stays below 2^62. At scale -2 a width of 1000 becomes 4000.
            if (shift > 31 || (fw << shift) > limit || (fh << shift) > limit)
                throw Exception("Error: scale " + std::to_string(scale) +
                                " would enlarge the image of " + std::to_string(imageWidth) +
                                " x " + std::to_string(imageHeight) +
                                " pixels beyond 2147483647 pixels per side.");
            fw <<= shift;
            fh <<= shift;
        }
        // Halving stops changing a size once it is 0 or 1.
        for (int32_t s = 0; s < scale && (fw > 1 || fh > 1); ++s) {
            // Rounds up like a low-pass child, so for a 5-wide image a root at scale 2 goes 5, 3,
            // 2, the size that level has in a tree from scale 0.
            fw = (fw + 1) / 2;
            fh = (fh + 1) / 2;
        }
        fullWidth = int32_t(fw);
        fullHeight = int32_t(fh);
    }

    if (sup.x0 < 0 || sup.y0 < 0 || sup.x1 >= fullWidth || sup.y1 >= fullHeight)
        throw Exception(kBogusSupport);
    if (magnify) {
        if (scale > nlev) throw Exception(kScaleAboveLevels);
    } else if (scale < 0 || scale > nlev) {
        throw Exception(kScaleOutOfRange);
    }
    if (sup.x0 > sup.x1 || sup.y0 > sup.y1) throw Exception(kBogusSupport);

    support = Region(std::clamp(sup.x0, 0, fullWidth - 1), std::clamp(sup.x1, 0, fullWidth - 1),
                     std::clamp(sup.y0, 0, fullHeight - 1), std::clamp(sup.y1, 0, fullHeight - 1));

    // Reaching nlev ends the recursion. High-pass children are passed nlev and become leaves at
    // once, while the low-pass child goes one level deeper, so nlev 2 from scale 0 gives 3 + 4 = 7
    // leaves.
    if (scale != nlev) {
        for (int yo = 0; yo < 2; ++yo) {
            for (int xo = 0; xo < 2; ++xo) {
                const Region cs = childSupport(*support, xo, yo, childFull(fullWidth, xo),
                                               childFull(fullHeight, yo));
                const int32_t childScale = (xo == 0 && yo == 0) ? scale + 1 : nlev;
                // The child reads this node's level, weight and full size while it is being built,
                // so those must be set before this loop.
                children[xo][yo] = std::make_unique<Subband>(imageWidth, imageHeight, bands, nlev,
                                                             childScale, cs, magnify != 0, this,
                                                             xo, yo);
            }
        }
    }

    if (!par) {
        int32_t n = 0;
        for (Subband* leaf = first_leaf(); leaf; leaf = leaf->next_leaf()) leaf->number = n++;
    }
}

Subband::~Subband() = default;

std::unique_ptr<Subband> Subband::build_tree(int32_t width, int32_t height, int32_t bands,
                                             int32_t nlev, const Rectangle& area, int32_t scale) {
    return std::make_unique<Subband>(width, height, bands, nlev, scale,
                                     Region(area.x0, area.x1, area.y0, area.y1), scale < 0,
                                     nullptr, 0, 0);
}

bool Subband::hasChildren() const {
    return children[0][0] || children[1][0] || children[0][1] || children[1][1];
}

void Subband::deleteChildren() {
    for (auto& column : children)
        for (auto& c : column) c.reset();
}

Subband* Subband::first_leaf() {
    Subband* n = this;
    while (n->children[0][0]) n = n->children[0][0].get();
    return n;
}

Subband* Subband::next_leaf() {
    Subband* n = this;
    // Climbs until an ancestor has a later child: from the last child (1,1) of a node it goes up
    // one level, finds that node as child (0,0), and moves to (1,0). The root has no parent, which
    // ends the walk.
    while (Subband* p = n->parent) {
        int k = 0;
        while (k < 4 && p->children[kOrderX[k]][kOrderY[k]].get() != n) ++k;
        for (++k; k < 4; ++k)
            if (Subband* c = p->children[kOrderX[k]][kOrderY[k]].get()) return c->first_leaf();
        n = p;
    }
    return nullptr;
}

std::unique_ptr<Subband> Subband::intersect(const Subband* a, const Subband* b, Subband* parent) {
    if (!a || !b) return nullptr;
    if (a->num_bands != b->num_bands) throw Exception("Error 1 in Subband::intersect().");
    if (a->hasChildren() != b->hasChildren()) throw Exception("Error 2 in Subband::intersect().");

    std::optional<Region> common;
    if (a->support && b->support && a->support->overlaps(*b->support))
        common = a->support->intersection(*b->support);
    // A lower leaf must overlap, but an inner node may lack a common part, and a root that is
    // itself a leaf falls through to the null return at the end.
    if (!common && !a->hasChildren() && parent) throw Exception("Error 3 in Subband::intersect().");

    std::unique_ptr<Subband> n = bareLike(a, parent, common);

    if (!a->hasChildren()) {
        if (common) {
            n->ensureTables();
            // Offset of the common part in a's own samples: a starting at 10 and common at 14 give
            // dx 4.
            const int32_t dx = common->x0 - a->support->x0, dy = common->y0 - a->support->y0;
            for (int32_t band = 0; band < n->num_bands; ++band) {
                const float* src = a->band(band);
                // Shared zeros stay shared.
                if (isSharedZeros(src) && n->viewSharedZeros(band)) continue;
                // A band a lacks stays zero; the others are written whole.
                n->band_data[band] = src ? newUninitialisedBlock(n->width, n->height)
                                         : newBlock(n->width, n->height);
                n->owns[band] = 1;
                if (src)
                    copyRows(src + ptrdiff_t(dx) * a->col_step + ptrdiff_t(dy) * a->row_step,
                             a->col_step, a->row_step, n->band_data[band], n->col_step,
                             n->row_step, n->width, n->height);
            }
        }
    } else {
        for (int xo = 0; xo < 2; ++xo)
            for (int yo = 0; yo < 2; ++yo)
                n->children[xo][yo] = intersect(a->child(xo, yo), b->child(xo, yo), n.get());
    }

    // Leaf 0 decides for the whole tree: when it has no support, the caller gets null instead of
    // an empty tree.
    if (!parent && !n->first_leaf()->support) return nullptr;
    return n;
}

std::unique_ptr<Subband> Subband::difference(const Subband* a, const Subband* b,
                                             Subband* parent) {
    if (!a && !b) return nullptr;
    if (!a || !b) throw Exception("Error 1 in Subband::difference().");
    if (b->support) {
        const Region& bs = *b->support;
        if (!a->support || bs.x0 != a->support->x0 || bs.x1 != a->support->x1 ||
            bs.y0 != a->support->y0 || bs.y1 > a->support->y1)
            throw Exception("Error 3 in Subband::difference().");
    }
    if (a->num_bands != b->num_bands) throw Exception("Error 4 in Subband::difference().");
    if (a->hasChildren() != b->hasChildren()) throw Exception("Error 5 in Subband::difference().");

    std::optional<Region> rest;
    // Rows 0 to 99 of a less rows 0 to 39 of b leave 40 to 99. When both end on the same row the
    // node stays without support. No band storage is made, which lets takeShared lend it rows.
    if (a->support && b->support && b->support->y1 != a->support->y1)
        rest = Region(a->support->x0, a->support->x1, b->support->y1 + 1, a->support->y1);

    std::unique_ptr<Subband> n = bareLike(a, parent, rest);
    if (a->hasChildren()) {
        for (int xo = 0; xo < 2; ++xo)
            for (int yo = 0; yo < 2; ++yo)
                n->children[xo][yo] = difference(a->child(xo, yo), b->child(xo, yo), n.get());
    }
    return n;
}

void Subband::copy(Subband* source) {
    if (!source) return;
    if (hasChildren() != source->hasChildren()) throw Exception("Error 1 in Subband::copy().");
    if (hasChildren()) {
        for (int xo = 0; xo < 2; ++xo) {
            for (int yo = 0; yo < 2; ++yo) {
                Subband* mine = child(xo, yo);
                Subband* theirs = source->child(xo, yo);
                if (!mine) {
                    if (theirs) throw Exception("Error 1 in Subband::copy().");
                    continue;
                }
                mine->copy(theirs);
            }
        }
        return;
    }
    if (!source->support) return;
    const Region& s = *source->support;
    if (!support || s.x0 != support->x0 || s.x1 != support->x1 || s.y0 < support->y0 ||
        s.y1 > support->y1)
        throw Exception("Error 2 in Subband::copy().");

    allocate();
    const int32_t firstRow = s.y0 - support->y0;
    for (int32_t b = 0; b < num_bands; ++b) {
        // Takes the band over from source, which is why takeShared notes the bands of the overlap
        // before calling copy.
        Array2DFloat taken(*source, b);
        const float* src = taken.band(0);
        if (!src) continue;
        if (!band_data[b]) {
            band_data[b] = newBlock(width, height);
            owns[b] = 1;
        }
        float* dst = band_data[b] + ptrdiff_t(firstRow) * row_step;
        // A view of these very rows (see takeShared) was filled in place; a
        // band of shared zeros is known to hold zeros in the source as well.
        if (src != dst && !isSharedZeros(dst))
            copyRows(src, taken.col_step, taken.row_step, dst, col_step, row_step, width, taken.height);
    }
}

// Fills this tree from overlap, then lends rest the rows it has still to load, so that what is
// loaded through rest lands here directly and a later copy finds src equal to dst. It must run
// before rest gets storage, and this tree's storage must last as long as rest uses the views.
// Either argument may be null.
void Subband::takeShared(Subband* overlap, Subband* rest) {
    if (hasChildren()) {
        if (overlap && !overlap->hasChildren()) throw Exception("Error 1 in Subband::copy().");
        for (int xo = 0; xo < 2; ++xo) {
            for (int yo = 0; yo < 2; ++yo) {
                Subband* mine = child(xo, yo);
                Subband* theirs = overlap ? overlap->child(xo, yo) : nullptr;
                if (!mine) {
                    if (theirs) throw Exception("Error 1 in Subband::copy().");
                    continue;
                }
                Subband* restChild = rest && rest->hasChildren() ? rest->child(xo, yo) : nullptr;
                mine->takeShared(theirs, restChild);
            }
        }
        return;
    }
    if (overlap && overlap->hasChildren()) throw Exception("Error 1 in Subband::copy().");
    if (!support) {
        copy(overlap);
        return;
    }
    // Which bands the overlap writes, and where, before copy releases them.
    int32_t overlapFirst = 0, overlapEnd = 0;
    std::vector<bool> overlapWrites(size_t(num_bands), false);
    if (overlap && overlap->support) {
        overlapFirst = overlap->support->y0 - support->y0;
        // One past the last row, so an overlap of rows 0 to 39 gives 0 and 40, and rest may begin
        // at 40.
        overlapEnd = overlap->support->y1 - support->y0 + 1;
        for (int32_t b = 0; b < num_bands && b < overlap->num_bands; ++b)
            overlapWrites[size_t(b)] = overlap->band(b) != nullptr;
    }
    // The rows (relative to this leaf) that rest will fill, when it can be
    // loaded in place: same columns, rows within this leaf below the
    // overlap's, no storage yet.
    int32_t restFirst = 0, restEnd = 0;
    const bool restInPlace = rest && rest->support && !rest->hasBandTable() && !rest->hasChildren() &&
                             rest->num_bands == num_bands && rest->support->x0 == support->x0 &&
                             rest->support->x1 == support->x1 && rest->support->y0 >= support->y0 &&
                             rest->support->y1 <= support->y1 &&
                             rest->support->y0 - support->y0 >= overlapEnd;
    if (restInPlace) {
        restFirst = rest->support->y0 - support->y0;
        restEnd = rest->support->y1 - support->y0 + 1;
    }
    // Noted before any allocation, since afterwards a leaf that already held data could not be
    // told from one whose rows are uninitialised.
    const bool fresh = !hasBandTable();
    if (fresh) {
        if (!restInPlace) {
            copy(overlap);  // allocates zeroed storage when it copies anything
            return;
        }
        allocateUninitialised();
    }
    copy(overlap);
    if (fresh) {
        // Rows that neither the overlap nor rest writes keep the zero of a
        // freshly allocated leaf (none, for trees of consecutive strips).
        for (int32_t b = 0; b < num_bands; ++b) {
            // Shared zeros serve more than this band and must not be written.
            if (isSharedZeros(band_data[b])) continue;
            for (int32_t y = 0; y < height; ++y) {
                // A band the overlap lacks counts as unwritten even in the overlap's rows, as copy
                // skips it.
                const bool byOverlap = overlapWrites[size_t(b)] && y >= overlapFirst && y < overlapEnd;
                const bool byRest = y >= restFirst && y < restEnd;
                if (!byOverlap && !byRest)
                    std::fill_n(band_data[b] + ptrdiff_t(y) * row_step, width, 0.0f);
            }
        }
    }
    if (!restInPlace) return;
    rest->ensureTables();
    for (int32_t b = 0; b < num_bands; ++b) {
        rest->band_data[b] = band_data[b] + ptrdiff_t(restFirst) * row_step;
        // This leaf keeps ownership; marking the band as not owned keeps rest from freeing memory
        // in the middle of this leaf's block.
        rest->owns[b] = 0;
    }
}

}  // namespace Vantor
