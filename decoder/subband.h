// The quad tree of subbands that expresses one decode request: supports,
// numbering, weights, and the tree operations that let consecutive strips
// share coefficients.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "buffer/geometry.h"
#include "decoder/array2d.h"
#include "decoder/region.h"

namespace Vantor {

// Root weight at a scale: 1.3215904 multiplied `scale` times in single
// precision for scale >= 0, 1.321590367859372^scale for scale < 0.
float rootWeight(int32_t scale);
// A child's weight: parent x f(xoff) x f(yoff) in double, stored as float.
float childWeight(float parentWeight, int xoff, int yoff);
// Weight of the leaf numbered `number` of a tree built at `scale` for a file of
// nlev levels (the same rule as the tree itself; the encoder multiplies its
// coefficients by the scale-0 weights so that the decoder's division restores
// them).
float leafWeight(int32_t number, int32_t nlev, int32_t scale);

// The child range of a parent range {lo, hi} in one direction: low-pass
// (off 0) or high-pass (off 1), widened to at least five coefficients and
// clamped to 0 ... childFull - 1.
Region childSupport(const Region& parent, int xoff, int yoff, int32_t childFullWidth,
                    int32_t childFullHeight);

class Subband : public Array2DFloat {
public:
    // Builds a node and, unless its level is nlev, its subtree. For a root,
    // width and height are the image's full-resolution size, parent is null and
    // xoff = yoff = 0. support is at this node's level.
    Subband(int32_t width, int32_t height, int32_t bands, int32_t nlev, int32_t scale,
            const Region& support, bool magnify, Subband* parent, int xoff, int yoff);
    ~Subband() override;

    // The decoder's entry: a root for `area` (at `scale`) of an image of
    // width x height pixels with `bands` bands and nlev levels; magnifying when
    // scale < 0. The caller owns the tree.
    static std::unique_ptr<Subband> build_tree(int32_t width, int32_t height, int32_t bands,
                                               int32_t nlev, const Rectangle& area, int32_t scale);

    bool hasChildren() const;
    Subband* child(int xoff, int yoff) const { return children[xoff][yoff].get(); }
    void deleteChildren();

    // Leaf walk in ascending subband number: the first leaf below this node,
    // and the leaf after this one (null after the last).
    Subband* first_leaf();
    Subband* next_leaf();

    // A new tree with the coefficients of a that lie in b's supports, or null.
    static std::unique_ptr<Subband> intersect(const Subband* a, const Subband* b, Subband* parent);
    // A new tree whose supports are the rows of a's supports below b's, with
    // a's numbers and weights and no samples; or null.
    static std::unique_ptr<Subband> difference(const Subband* a, const Subband* b,
                                               Subband* parent);
    // Copies source's coefficients into this tree, releasing them in source.
    void copy(Subband* source);
    // The decoder's start of a strip whose tree shares rows with the previous
    // one: like copy(overlap), and in addition every leaf that gets its storage
    // here gets it without the zero fill of the rows that `rest` (the
    // difference of this tree and overlap) covers, and rest's leaves become
    // views of those rows. Loading rest then fills this tree in place, and a
    // copy of rest into this tree has nothing left to move.
    void takeShared(Subband* overlap, Subband* rest);

    int32_t number = 0;
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    int32_t organisation = 1;
    float weight = 1.0f;
    std::optional<Region> support;
    std::unique_ptr<Subband> children[2][2];  // [xoff][yoff]
    Subband* parent = nullptr;
    uint8_t magnify = 0;
    int32_t level = 0;  // resolution level of this node (the root's is the scale)

private:
    struct Bare {};
    // A node without subtree, used by intersect and difference.
    Subband(Bare, int32_t bands, bool magnify, Subband* parent, const std::optional<Region>& support);
    // Such a node with a's number, weight, sizes, level and organisation.
    static std::unique_ptr<Subband> bareLike(const Subband* a, Subband* parent,
                                             const std::optional<Region>& support);
    void setArrayPart(int32_t bands);
};

}  // namespace Vantor
