// Subband trees: full sizes, child supports, numbering, weights, validation and
// the strip-sharing operations.
#include "decoder/subband.h"

#include <gtest/gtest.h>

#include <vector>

#include "buffer/exception.h"
#include "tests/support/expect_throws.h"

using namespace Vantor;
using orvex_test::thrownMessage;

namespace {

// Messages are compared in full, so a change of wording in the library has to be made here too.
const char* const kBogus = "Error: bogus image support specified.";
const char* const kOutOfRange =
    "Error: incompatible scale parameter input for image synthesis.\n"
    " scale is less than 0 or greater than nlev\n";

// Puts the band count last with a default of 1, while build_tree takes it third. The caller owns
// the tree.
std::unique_ptr<Subband> tree(int32_t w, int32_t h, int32_t nlev, Rectangle area, int32_t scale,
                              int32_t bands = 1) {
    return Subband::build_tree(w, h, bands, nlev, area, scale);
}

// The pointers are borrowed from the tree, so the root must outlive the vector.
std::vector<Subband*> leaves(Subband* root) {
    std::vector<Subband*> out;
    for (Subband* l = root->first_leaf(); l; l = l->next_leaf()) out.push_back(l);
    return out;
}

// Level-1 (yoff = 0) and so on: the chain of low-pass nodes from the root.
Subband* lowPass(Subband* root, int depth) {
    // A depth of 0 returns the root itself.
    for (int i = 0; i < depth; ++i) root = root->child(0, 0);
    return root;
}

}  // namespace

// The low-pass child takes the rounded-up half and the high-pass child the rounded-down half: 11
// columns split into 6 and 5, 9 rows into 5 and 4.
TEST(Subband, FullSizesAndNumberingOfOneLevel) {
    auto root = tree(11, 9, 1, Rectangle(0, 0, 10, 8), 0);
    struct Expect { int xo, yo, w, h, number; } cases[] = {
        {0, 0, 6, 5, 0}, {1, 0, 5, 5, 1}, {0, 1, 6, 4, 2}, {1, 1, 5, 4, 3}};
    for (const Expect& e : cases) {
        Subband* c = root->child(e.xo, e.yo);
        EXPECT_EQ(c->fullWidth, e.w);
        EXPECT_EQ(c->fullHeight, e.h);
        EXPECT_EQ(c->number, e.number);
        EXPECT_FALSE(c->hasChildren());
        EXPECT_EQ(c->width, c->support->width());
        // Rows follow each other without padding, and no samples exist until allocate is called.
        EXPECT_EQ(c->row_step, c->width);
        EXPECT_FALSE(c->hasBandTable());
    }
    EXPECT_EQ(root->number, 0);
    EXPECT_EQ(root->organisation, 1);
}

TEST(Subband, LeafOrderIsAscendingNumberLevelByLevel) {
    auto root = tree(200, 150, 3, Rectangle(20, 10, 60, 40), 0);
    std::vector<Subband*> all = leaves(root.get());
    // Three levels give three high-pass leaves each plus the last low-pass one: 3 * 3 + 1 = 10.
    ASSERT_EQ(all.size(), 10u);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->number, int32_t(i));
    EXPECT_EQ(all[0], lowPass(root.get(), 3));
    // Number n >= 1 lies at level nlev - (n - 1) / 3 with offsets by (n - 1) mod 3.
    EXPECT_EQ(all[1], lowPass(root.get(), 2)->child(1, 0));
    // For n = 3 the level is 3 - 2 / 3 = 3 and the offset index 2 mod 3 = 2, the (1, 1) child. For
    // n = 8 they are 3 - 7 / 3 = 1 and 7 mod 3 = 1, the (0, 1) child of the root.
    EXPECT_EQ(all[3], lowPass(root.get(), 2)->child(1, 1));
    EXPECT_EQ(all[8], root->child(0, 1));
    EXPECT_EQ(all[9]->level, 1);
    EXPECT_EQ(all[0]->level, 3);
}

TEST(Subband, ChildSupportRule) {
    // Each row gives a parent range, the parent's full size, and the ranges its low and high
    // children need. Rows 64..127 halve to 32..63; the low child starts one row earlier (31), the
    // high child two (30), and both end two rows later (65).
    struct Case { int32_t lo, hi, full, loLow, hiLow, loHigh, hiHigh; } cases[] = {
        {10, 20, 100, 4, 11, 3, 11},   // plain interior range
        {0, 0, 100, 0, 3, 0, 2},       // widened to five before the clamp at 0
        {99, 99, 100, 48, 49, 47, 49}, // clamped to the child's full size 50
        {0, 63, 256, 0, 33, 0, 33},
        {64, 127, 256, 31, 65, 30, 65},
    };
    for (const Case& c : cases) {
        // The same split as in the tree: an odd size gives the extra row to the low child.
        const int32_t lowFull = (c.full + 1) / 2, highFull = c.full / 2;
        // The column range is a dummy of one column; just the row range is tested, with a y offset
        // of 0 for the low child and 1 for the high one.
        Region low = childSupport(Region(0, 0, c.lo, c.hi), 0, 0, 1, lowFull);
        Region high = childSupport(Region(0, 0, c.lo, c.hi), 0, 1, 1, highFull);
        EXPECT_EQ(low.y0, c.loLow) << c.lo << ".." << c.hi;
        EXPECT_EQ(low.y1, c.hiLow) << c.lo << ".." << c.hi;
        EXPECT_EQ(high.y0, c.loHigh) << c.lo << ".." << c.hi;
        EXPECT_EQ(high.y1, c.hiHigh) << c.lo << ".." << c.hi;
    }
}

TEST(Subband, Weights) {
    auto root = tree(64, 64, 2, Rectangle(0, 0, 63, 63), 0);
    EXPECT_EQ(root->weight, 1.0f);
    // A low-low step multiplies the weight by 1.3215904, a high-high step divides by it, and the
    // mixed ones leave it alone. Two low-low steps give 1.3215904 squared, or 1.7466012.
    EXPECT_FLOAT_EQ(root->child(0, 0)->weight, 1.3215904f);
    EXPECT_FLOAT_EQ(root->child(1, 0)->weight, 1.0f);
    EXPECT_FLOAT_EQ(root->child(0, 1)->weight, 1.0f);
    EXPECT_FLOAT_EQ(root->child(1, 1)->weight, 0.7566641f);
    EXPECT_FLOAT_EQ(lowPass(root.get(), 2)->weight, 1.7466012f);
    // A root at scale 2 stands for the node two low-pass steps down and has that node's weight; at
    // scale -1 the factor is divided out once instead.
    EXPECT_FLOAT_EQ(tree(64, 64, 2, Rectangle(0, 0, 15, 15), 2)->weight, 1.7466012f);
    EXPECT_FLOAT_EQ(tree(64, 64, 2, Rectangle(0, 0, 15, 15), -1)->weight, 0.7566641f);

    // leafWeight follows the tree's own rule exactly, at every scale.
    for (int32_t scale : {-2, 0, 1, 3}) {
        auto t = tree(300, 200, 4, Rectangle(0, 0, 3, 3), scale);
        // Compared without tolerance, so leafWeight has to round just as the tree does, not merely
        // come close.
        for (Subband* leaf : leaves(t.get()))
            EXPECT_EQ(leaf->weight, leafWeight(leaf->number, 4, scale))
                << "scale " << scale << " number " << leaf->number;
    }
}

TEST(Subband, ScaleValidationAndMagnification) {
    // With the scale equal to the level count there is nothing left to split: the root is itself
    // the single leaf, 80 / 8 = 10 samples wide.
    auto atTop = tree(80, 80, 3, Rectangle(0, 0, 9, 9), 3);
    EXPECT_FALSE(atTop->hasChildren());
    EXPECT_EQ(atTop->number, 0);
    EXPECT_EQ(atTop->fullWidth, 10);
    EXPECT_EQ(thrownMessage([] { tree(80, 80, 3, Rectangle(0, 0, 4, 4), 4); }), kOutOfRange);
    // A node constructed directly with the flag false refuses the scale -1 that build_tree accepts
    // further down. With the flag true, a scale above the level count has a message of its own.
    EXPECT_EQ(thrownMessage(
                  [] { Subband s(80, 80, 1, 3, -1, Region(0, 0, 0, 0), false, nullptr, 0, 0); }),
              kOutOfRange);
    EXPECT_EQ(
        thrownMessage([] { Subband s(80, 80, 1, 3, 4, Region(0, 0, 0, 0), true, nullptr, 0, 0); }),
        "Error: incompatible scale parameter input for image synthesis.\n"
        " scale is greater than the nlev\n");

    // The area is given in magnified coordinates, so 199 and 119 are valid for an image of 100 x
    // 60.
    auto big = tree(100, 60, 2, Rectangle(0, 0, 199, 119), -1);
    EXPECT_EQ(big->fullWidth, 200);
    EXPECT_EQ(big->fullHeight, 120);
    EXPECT_EQ(big->child(0, 0)->fullWidth, 100);
    EXPECT_EQ(big->child(0, 0)->fullHeight, 60);
    // Two stored levels use numbers 0 to 6, so the leaves added by the magnified level go on with
    // 7, 8 and 9.
    EXPECT_EQ(big->child(1, 0)->number, 7);
    EXPECT_EQ(big->child(0, 1)->number, 8);
    EXPECT_EQ(big->child(1, 1)->number, 9);

    // Magnifications whose sizes leave 32 bits are refused by name, not wrapped.
    for (int32_t scale : {-25, -40, -100}) {
        std::string m = thrownMessage([&] { tree(1000, 1000, 2, Rectangle(0, 0, 9, 9), scale); });
        // The message has to name both the scale and the image size that led to the refusal.
        EXPECT_NE(m.find("scale " + std::to_string(scale)), std::string::npos) << m;
        EXPECT_NE(m.find("1000 x 1000"), std::string::npos) << m;
    }
    // The largest magnification that still fits: 1000 * 2^21 = 2097152000 is below 2^31 - 1 =
    // 2147483647, and one more doubling is not.
    EXPECT_EQ(tree(1000, 1000, 2, Rectangle(0, 0, 9, 9), -21)->fullWidth, 1000 << 21);
    // Absurd scales and level counts fail fast instead of looping.
    EXPECT_EQ(thrownMessage([] { tree(10, 10, 2, Rectangle(0, 0, 0, 0), 2000000000); }),
              kOutOfRange);
    EXPECT_NE(thrownMessage([] { tree(10, 10, 1000, Rectangle(0, 0, 0, 0), 0); }).find("levels"),
              std::string::npos);
}

TEST(Subband, BogusSupports) {
    // Coordinates are inclusive, so 63 is the last valid one of a size of 64. The first two areas
    // pass it by one in x and in y, and a default Rectangle is refused as well.
    const Rectangle bad[] = {Rectangle(0, 0, 64, 10), Rectangle(0, 0, 10, 64), Rectangle()};
    for (const Rectangle& r : bad) EXPECT_EQ(thrownMessage([&] { tree(64, 64, 2, r, 0); }), kBogus);
    EXPECT_EQ(thrownMessage(
                  [] { Subband s(64, 64, 1, 2, 0, Region(-1, 3, 0, 3), false, nullptr, 0, 0); }),
              kBogus);
    // A band of size 1 at a split level has an empty high-pass child.
    EXPECT_EQ(thrownMessage([] { tree(1, 8, 1, Rectangle(0, 0, 0, 7), 0); }), kBogus);
}

// Two consecutive strips of a band of 256 rows: what they share, and what the
// second still needs.
TEST(Subband, StripSharing) {
    auto first = tree(256, 256, 1, Rectangle(0, 0, 255, 63), 0, 2);
    auto second = tree(256, 256, 1, Rectangle(0, 64, 255, 127), 0, 2);
    // Rows 0..63 need low-pass rows 0..33 and rows 64..127 need 31..65, so the strips share
    // 31..33. On the high-pass side the second strip starts at 30 and they share 30..33.
    EXPECT_EQ(first->child(0, 0)->support->y1, 33);
    EXPECT_EQ(second->child(0, 0)->support->y0, 31);
    EXPECT_EQ(second->child(0, 1)->support->y0, 30);

    // Fill the first strip's leaves: sample (x, y) of band b = 1000 b + row.
    for (Subband* leaf : leaves(first.get())) {
        // Storage has to exist before at() is used. The value written holds the subband row and
        // not the local one, so a row copied to the wrong place is noticed.
        leaf->allocate();
        for (int32_t b = 0; b < 2; ++b)
            for (int32_t j = 0; j < leaf->height; ++j)
                for (int32_t i = 0; i < leaf->width; ++i)
                    leaf->at(i, j, b) = float(1000 * b + leaf->support->y0 + j);
    }

    // Compares the trees leaf by leaf and copies the shared rows into a new tree. Its inner nodes
    // carry no support, just its leaves do.
    auto overlap = Subband::intersect(first.get(), second.get(), nullptr);
    ASSERT_TRUE(overlap);
    EXPECT_FALSE(overlap->support);
    Subband* ll = overlap->child(0, 0);
    Subband* lh = overlap->child(0, 1);
    // Region takes both columns and then both rows, unlike Rectangle, which takes corner by
    // corner: this is columns 0..127, rows 31..33.
    EXPECT_EQ(*ll->support, Region(0, 127, 31, 33));
    EXPECT_EQ(*lh->support, Region(0, 127, 30, 33));
    // Local row 0 of the overlap is subband row 31, so band 1 holds 1000 + 31. In the next line
    // local row 3 is 30 + 3 = 33.
    EXPECT_EQ(ll->at(5, 0, 1), 1031.0f);
    EXPECT_EQ(lh->at(127, 3, 0), 33.0f);
    EXPECT_EQ(first->child(0, 0)->at(0, 31, 0), 31.0f);  // a keeps its coefficients

    // What remains is the second strip's support without the shared rows: 31..65 less 31..33, and
    // 30..65 less 30..33, both leave 34..65.
    auto rest = Subband::difference(second.get(), overlap.get(), nullptr);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->support);
    EXPECT_EQ(*rest->child(0, 0)->support, Region(0, 127, 34, 65));
    EXPECT_EQ(*rest->child(0, 1)->support, Region(0, 127, 34, 65));
    // The new tree's leaves keep the number and weight of the leaves they stand for, but get no
    // storage yet.
    EXPECT_EQ(rest->child(1, 1)->number, second->child(1, 1)->number);
    EXPECT_EQ(rest->child(1, 1)->weight, second->child(1, 1)->weight);
    EXPECT_FALSE(rest->child(0, 0)->hasBandTable());

    // Filling the rest and copying both parts into the second tree gives every
    // row of its leaves exactly once.
    for (Subband* leaf : leaves(rest.get())) {
        // A leaf without support has no rows of its own to load, and no region from which to take
        // a size.
        if (!leaf->support) continue;
        leaf->allocate();
        for (int32_t b = 0; b < 2; ++b)
            for (int32_t j = 0; j < leaf->height; ++j)
                for (int32_t i = 0; i < leaf->width; ++i)
                    leaf->at(i, j, b) = float(1000 * b + leaf->support->y0 + j);
    }
    // The second tree was never allocated here, so copy has to create its leaves' storage as well
    // as fill in the rows. The rest and the overlap cover separate rows, and together all of them.
    second->copy(rest.get());
    second->copy(overlap.get());
    for (Subband* leaf : leaves(second.get())) {
        ASSERT_TRUE(leaf->hasBandTable()) << leaf->number;
        for (int32_t b = 0; b < 2; ++b)
            for (int32_t j = 0; j < leaf->height; ++j)
                EXPECT_EQ(leaf->at(leaf->width - 1, j, b), float(1000 * b + leaf->support->y0 + j))
                    << "leaf " << leaf->number << " row " << j;
    }
    EXPECT_EQ(ll->band(0), nullptr);  // copy released the source's samples
    // Just the samples are given up; the source leaf still knows its region.
    EXPECT_TRUE(ll->support);
}

// The decoder's form of the same step: the shared rows go in first, the rest's
// leaves become views of the rows below them, and filling those views fills
// the second tree, which a copy of the rest then leaves as it is.
TEST(Subband, TakeSharedLoadsTheRestInPlace) {
    auto first = tree(256, 256, 1, Rectangle(0, 0, 255, 63), 0, 2);
    auto second = tree(256, 256, 1, Rectangle(0, 64, 255, 127), 0, 2);
    // Gives the same value for a subband row whichever tree the leaf belongs to, so it can fill
    // one tree and check another.
    auto value = [](const Subband* leaf, int32_t b, int32_t j) {
        return float(1000 * b + leaf->support->y0 + j);
    };
    for (Subband* leaf : leaves(first.get())) {
        leaf->allocate();
        for (int32_t b = 0; b < 2; ++b)
            for (int32_t j = 0; j < leaf->height; ++j)
                for (int32_t i = 0; i < leaf->width; ++i) leaf->at(i, j, b) = value(leaf, b, j);
    }
    auto overlap = Subband::intersect(first.get(), second.get(), nullptr);
    auto rest = Subband::difference(second.get(), overlap.get(), nullptr);
    ASSERT_TRUE(overlap && rest);
    // Has to come before the rest is filled: this call gives the second tree its storage and
    // points the rest's leaves into it. Nothing here allocates the rest.
    second->takeShared(overlap.get(), rest.get());

    const std::vector<Subband*> mine = leaves(second.get()), theirs = leaves(rest.get());
    // Both trees list their leaves in the same order, so equal indices pair each leaf with its
    // part.
    ASSERT_EQ(mine.size(), theirs.size());
    for (size_t k = 0; k < mine.size(); ++k) {
        Subband* leaf = mine[k];
        Subband* part = theirs[k];
        ASSERT_TRUE(leaf->hasBandTable()) << leaf->number;
        ASSERT_TRUE(part->support) << leaf->number;
        // The number of shared rows above the part: 34 - 31 = 3 for the low-pass rows, 34 - 30 = 4
        // for the high-pass ones.
        const int32_t below = part->support->y0 - leaf->support->y0;
        for (int32_t b = 0; b < 2; ++b) {
            // A view starts that many whole rows into the leaf's own block, and uses the leaf's
            // row step to get there.
            EXPECT_EQ(part->band(b), leaf->band(b) + ptrdiff_t(below) * leaf->row_step);
            EXPECT_FALSE(part->ownsBand(b));
            for (int32_t j = 0; j < part->height; ++j)
                for (int32_t i = 0; i < part->width; ++i) part->at(i, j, b) = value(part, b, j);
        }
    }
    second->copy(rest.get());
    // Done before the checks, so that they read storage the second tree must still own.
    rest.reset();  // the views free nothing
    for (Subband* leaf : mine)
        for (int32_t b = 0; b < 2; ++b)
            for (int32_t j = 0; j < leaf->height; ++j)
                for (int32_t i = 0; i < leaf->width; i += 37)
                    ASSERT_EQ(leaf->at(i, j, b), value(leaf, b, j))
                        << "leaf " << leaf->number << " band " << b << " row " << j;
    // The overlap is used up by takeShared and cannot be handed to another strip.
    EXPECT_EQ(overlap->child(0, 0)->band(0), nullptr);  // the overlap's samples were released
}

// Bands of shared zeros through the strip operations: the overlap of such a
// band shares them too (nothing copied), the next strip's leaf marked the same
// way gets no storage for it, and its other bands keep their rows.
TEST(Subband, ZeroViewBandsStaySharedFromStripToStrip) {
    // Asks for one shared zero; where the system gives none, the pointer checks below would have
    // nothing to test.
    if (!sharedZeros(1)) GTEST_SKIP() << "no shared zeros on this system";
    auto first = tree(256, 256, 1, Rectangle(0, 0, 255, 63), 0, 2);
    auto second = tree(256, 256, 1, Rectangle(0, 64, 255, 127), 0, 2);
    // The added 1 keeps band 0 free of zeros, even in row 0, so its rows cannot be mistaken for
    // the shared zeros.
    auto value = [](const Subband* leaf, int32_t j) { return float(leaf->support->y0 + j + 1); };
    for (Subband* leaf : leaves(first.get())) {
        // The mark must be set before allocate, which then points band 1 at the shared zeros
        // instead of giving it storage. Just band 0 is written afterwards, as the zeros of band 1
        // belong to others too.
        leaf->setZeroView(1);
        leaf->allocate();
        ASSERT_TRUE(isSharedZeros(leaf->band(1)));
        for (int32_t j = 0; j < leaf->height; ++j)
            for (int32_t i = 0; i < leaf->width; ++i) leaf->at(i, j, 0) = value(leaf, j);
    }
    auto overlap = Subband::intersect(first.get(), second.get(), nullptr);
    ASSERT_TRUE(overlap);
    for (Subband* leaf : leaves(overlap.get())) {
        if (!leaf->support) continue;
        EXPECT_TRUE(isSharedZeros(leaf->band(1))) << leaf->number;
        EXPECT_FALSE(leaf->ownsBand(1));
        EXPECT_FALSE(isSharedZeros(leaf->band(0)));
    }
    auto rest = Subband::difference(second.get(), overlap.get(), nullptr);
    ASSERT_TRUE(rest);
    // The second tree's leaves are marked before takeShared, since that call gives them their
    // storage.
    for (Subband* leaf : leaves(second.get())) leaf->setZeroView(1);
    second->takeShared(overlap.get(), rest.get());
    for (Subband* part : leaves(rest.get())) {
        if (!part->support) continue;
        EXPECT_TRUE(isSharedZeros(part->band(1)));  // a view into the shared zeros
        for (int32_t j = 0; j < part->height; ++j)
            for (int32_t i = 0; i < part->width; ++i) part->at(i, j, 0) = value(part, j);
    }
    second->copy(rest.get());
    rest.reset();
    for (Subband* leaf : leaves(second.get())) {
        // Checked after the rest is gone: band 1 must still point to the shared zeros, neither
        // replaced by a copy nor owned by the leaf.
        ASSERT_TRUE(isSharedZeros(leaf->band(1))) << leaf->number;
        EXPECT_FALSE(leaf->ownsBand(1));
        for (int32_t j = 0; j < leaf->height; ++j)
            for (int32_t i = 0; i < leaf->width; i += 29) {
                ASSERT_EQ(leaf->at(i, j, 0), value(leaf, j)) << "leaf " << leaf->number << " row " << j;
                ASSERT_EQ(leaf->at(i, j, 1), 0.0f);
            }
    }
}

TEST(Subband, TreeOperationErrors) {
    // The other trees each differ from this one in a single respect: band count, level count, rows
    // or columns.
    auto a = tree(64, 64, 1, Rectangle(0, 0, 63, 15), 0);
    auto twoBands = tree(64, 64, 1, Rectangle(0, 0, 63, 15), 0, 2);
    auto deeper = tree(64, 64, 2, Rectangle(0, 0, 63, 15), 0);
    auto farAway = tree(64, 64, 1, Rectangle(0, 50, 63, 63), 0);
    auto narrower = tree(64, 64, 1, Rectangle(0, 0, 31, 15), 0);
    // A missing second tree is no error for intersect and simply gives no overlap, while
    // difference below refuses one when there is a first tree.
    EXPECT_EQ(Subband::intersect(a.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(thrownMessage([&] { Subband::intersect(a.get(), twoBands.get(), nullptr); }),
              "Error 1 in Subband::intersect().");
    EXPECT_EQ(thrownMessage([&] { Subband::intersect(a.get(), a->child(0, 0), nullptr); }),
              "Error 2 in Subband::intersect().");
    // Rows 0..15 and 50..63 lie too far apart for their filter margins to meet, so no leaf has a
    // row in common.
    EXPECT_EQ(thrownMessage([&] { Subband::intersect(a.get(), farAway.get(), nullptr); }),
              "Error 3 in Subband::intersect().");

    EXPECT_EQ(Subband::difference(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(thrownMessage([&] { Subband::difference(a.get(), nullptr, nullptr); }),
              "Error 1 in Subband::difference().");
    // Strips may differ in their rows but not in their columns, which is why the narrower tree is
    // refused.
    EXPECT_EQ(thrownMessage([&] { Subband::difference(a.get(), narrower.get(), nullptr); }),
              "Error 3 in Subband::difference().");
    EXPECT_EQ(thrownMessage([&] { Subband::difference(a.get(), twoBands.get(), nullptr); }),
              "Error 4 in Subband::difference().");
    EXPECT_EQ(thrownMessage([&] { Subband::difference(a.get(), deeper.get(), nullptr); }),
              "Error 5 in Subband::difference().");

    EXPECT_EQ(thrownMessage([&] { a->copy(a->child(0, 0)); }), "Error 1 in Subband::copy().");
    EXPECT_EQ(thrownMessage([&] { a->child(0, 0)->copy(narrower->child(0, 0)); }),
              "Error 2 in Subband::copy().");
    // A source without support changes nothing.
    auto rest = Subband::difference(a.get(), a.get(), nullptr);
    // A tree less itself leaves its leaves without support, and copying from it must not even
    // allocate storage in the target.
    EXPECT_FALSE(rest->child(0, 0)->support);
    a->copy(rest.get());
    EXPECT_FALSE(a->child(0, 0)->hasBandTable());
}
