/*
 * Checks rectangles and the region built from them, a set of pixels stored as horizontal bands
 * with sorted spans. Tables give the exact bands and rectangles for chosen shapes, and random
 * regions are compared with a bitmap that is painted without any region code. Adding and
 * intersecting must both leave the bands in one normal form, because equality and the expected
 * texts depend on it. Right and bottom edges are exclusive throughout.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "desktop_capture/DesktopGeometry.h"
#include "desktop_capture/DesktopRegion.h"

using webrtc::DesktopPoint;
using webrtc::DesktopRect;
using webrtc::DesktopRegion;

namespace {

struct R {
    int l, t, r, b;
};

// Lists what the iterator hands out, in its order. The expected lists run from top to bottom and,
// within a band, from left to right.
std::vector<std::string> Rects(const DesktopRegion& region) {
    std::vector<std::string> out;
    for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance()) {
        const DesktopRect& r = it.rect();
        out.push_back(std::to_string(r.left()) + "," + std::to_string(r.top()) + "," + std::to_string(r.right()) +
                      "," + std::to_string(r.bottom()));
    }
    return out;
}

// Shows the stored bands directly, without the iterator, as in "0..5: 0-10". With both views
// checked, a fault in the storage can be told from one in the iterator.
std::vector<std::string> Bands(const DesktopRegion& region) {
    std::vector<std::string> out;
    for (const auto& [bottom, row] : region.rows()) {
        std::string s = std::to_string(row->top) + ".." + std::to_string(bottom) + ":";
        for (const auto& span : row->spans) s += " " + std::to_string(span.left) + "-" + std::to_string(span.right);
        out.push_back(s);
    }
    return out;
}

// Adds the rectangles in the order given, which matters for the tables: some rows add a span to
// the left of others or bridge a gap afterwards.
DesktopRegion Make(const std::vector<R>& rects) {
    DesktopRegion region;
    for (const R& r : rects) region.AddRect(DesktopRect::MakeLTRB(r.l, r.t, r.r, r.b));
    return region;
}

// The region as a set of pixels in a small grid, the reference every operation is checked against.
constexpr int kGrid = 24;
using Bitmap = std::vector<bool>;

// There is no bounds check, so the region must lie within 0 to kGrid on both axes. Pixels covered
// twice are set once, so overlaps do not show here.
Bitmap Pixels(const DesktopRegion& region) {
    Bitmap bits(kGrid * kGrid, false);
    for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance())
        for (int y = it.rect().top(); y < it.rect().bottom(); ++y)
            for (int x = it.rect().left(); x < it.rect().right(); ++x) bits[y * kGrid + x] = true;
    return bits;
}

// The stored bands keep their invariants: ordered, disjoint, non-empty, spans sorted and not
// touching, and no two touching rows with equal spans.
void ExpectNormalised(const DesktopRegion& region) {
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks. The
    // previous row is kept because the order and merge rules concern neighbours.
    const DesktopRegion::Row* previous = nullptr;
    for (const auto& [bottom, row] : region.rows()) {
        // Rows are keyed by their bottom edge, and the key must stay equal to the field when a row
        // is split or joined.
        ASSERT_EQ(bottom, row->bottom);
        ASSERT_LT(row->top, row->bottom);
        ASSERT_FALSE(row->spans.empty());
        for (std::size_t i = 0; i < row->spans.size(); ++i) {
            ASSERT_LT(row->spans[i].left, row->spans[i].right);
            if (i > 0) {
                ASSERT_LT(row->spans[i - 1].right, row->spans[i].left);
            }
        }
        if (previous) {
            ASSERT_LE(previous->bottom, row->top);
            // Rows with a gap between them may have equal spans; only touching ones must have been
            // merged.
            if (previous->bottom == row->top) {
                ASSERT_FALSE(previous->spans == row->spans);
            }
        }
        previous = row;
    }
}

}  // namespace

TEST(DesktopGeometryTest, RectanglesIntersectContainAndTranslate) {
    DesktopRect a = DesktopRect::MakeLTRB(0, 0, 10, 10);
    a.IntersectWith(DesktopRect::MakeLTRB(20, 20, 30, 30));
    // Rectangles that do not meet give the zero rectangle, not one with its edges the wrong way
    // round.
    EXPECT_TRUE(a.equals(DesktopRect::MakeLTRB(0, 0, 0, 0)));

    DesktopRect b = DesktopRect::MakeXYWH(-5, 3, 10, 4);
    // Made from position and size: right is -5 + 10 = 5 and bottom is 3 + 4 = 7.
    EXPECT_TRUE(b.equals(DesktopRect::MakeLTRB(-5, 3, 5, 7)));
    b.IntersectWith(DesktopRect::MakeLTRB(0, 0, 100, 5));
    EXPECT_TRUE(b.equals(DesktopRect::MakeLTRB(0, 3, 5, 5)));
    b.Translate(2, -1);
    EXPECT_TRUE(b.equals(DesktopRect::MakeLTRB(2, 2, 7, 4)));

    // No width is enough to be empty, whatever the height.
    EXPECT_TRUE(DesktopRect::MakeLTRB(3, 0, 3, 10).is_empty());
    const DesktopRect c = DesktopRect::MakeLTRB(0, 0, 10, 10);
    EXPECT_TRUE(c.Contains(DesktopPoint(0, 0)));
    EXPECT_TRUE(c.Contains(DesktopPoint(9, 9)));
    EXPECT_FALSE(c.Contains(DesktopPoint(10, 5)));
    EXPECT_FALSE(c.Contains(DesktopPoint(5, 10)));
    EXPECT_TRUE(DesktopPoint(5, 7).subtract(DesktopPoint(2, 10)).equals(DesktopPoint(3, -3)));
}

// In "overlap splits into three bands" the second rectangle starts at 5 and the first ends at 10,
// so the rows are cut there: 0-10 above, the union 0-15 between, 5-15 below. In the bridging row,
// 1-7 overlaps 0-2 and 6-8, and all three become 0-8. In the last row the third rectangle adds no
// new pixel, so the two bands must come out as they were.
TEST(DesktopRegionTest, AddRectBuildsMergedBandsAndTallRectangles) {
    struct Case {
        const char* name;
        std::vector<R> add;
        std::vector<std::string> bands;
        std::vector<std::string> rects;
    } cases[] = {
        {"touching spans merge", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {"0..10: 0-20"}, {"0,0,20,10"}},
        {"stacked rows merge", {{0, 0, 10, 10}, {0, 10, 10, 20}}, {"0..20: 0-10"}, {"0,0,10,20"}},
        {"overlap splits into three bands",
         {{0, 0, 10, 10}, {5, 5, 15, 15}},
         {"0..5: 0-10", "5..10: 0-15", "10..15: 5-15"},
         {"0,0,10,5", "0,5,15,10", "5,10,15,15"}},
        {"L shape", {{0, 0, 10, 10}, {0, 10, 5, 20}}, {"0..10: 0-10", "10..20: 0-5"}, {"0,0,10,10", "0,10,5,20"}},
        {"empty rectangle ignored", {{0, 0, 0, 10}, {3, 3, 3, 3}}, {}, {}},
        {"gap between rows stays", {{0, 0, 4, 2}, {0, 5, 4, 7}}, {"0..2: 0-4", "5..7: 0-4"}, {"0,0,4,2", "0,5,4,7"}},
        {"span added left of others",
         {{10, 0, 12, 4}, {0, 0, 2, 4}, {5, 0, 6, 4}},
         {"0..4: 0-2 5-6 10-12"},
         {"0,0,2,4", "5,0,6,4", "10,0,12,4"}},
        {"span bridging two others", {{0, 0, 2, 4}, {6, 0, 8, 4}, {1, 0, 7, 4}}, {"0..4: 0-8"}, {"0,0,8,4"}},
        {"rectangle inside a band",
         {{0, 0, 20, 20}, {5, 5, 8, 8}},
         {"0..20: 0-20"},
         {"0,0,20,20"}},
        {"a column continues below a wider band",
         {{0, 0, 10, 4}, {0, 4, 3, 8}, {0, 0, 3, 8}},
         {"0..4: 0-10", "4..8: 0-3"},
         {"0,0,10,4", "0,4,3,8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopRegion region = Make(c.add);
        ExpectNormalised(region);
        EXPECT_EQ(Bands(region), c.bands);
        EXPECT_EQ(Rects(region), c.rects);
    }
}

// In "two bands against one" the band from 0 to 10 is cut to 5..10 with span 3-8, and the band
// from 10 to 20 to 10..15 with span 3-5.
TEST(DesktopRegionTest, IntersectionTable) {
    struct Case {
        const char* name;
        std::vector<R> a, b;
        std::vector<std::string> rects;
    } cases[] = {
        {"disjoint rectangle", {{0, 0, 10, 10}}, {{20, 20, 30, 30}}, {}},
        {"empty region", {{0, 0, 10, 10}}, {}, {}},
        {"overlap", {{0, 0, 10, 10}}, {{5, 5, 15, 15}}, {"5,5,10,10"}},
        {"two bands against one", {{0, 0, 10, 10}, {0, 10, 5, 20}}, {{3, 5, 8, 15}}, {"3,5,8,10", "3,10,5,15"}},
        {"spans interleaved", {{0, 0, 4, 2}, {6, 0, 10, 2}}, {{2, 0, 8, 2}}, {"2,0,4,2", "6,0,8,2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopRegion a = Make(c.a), b = Make(c.b), out;
        out.Intersect(a, b);
        ExpectNormalised(out);
        EXPECT_EQ(Rects(out), c.rects);
        // The form that works in place comes last because it overwrites a, which the first form
        // still needs unchanged. Both must give the same rectangles.
        a.IntersectWith(b);
        EXPECT_EQ(Rects(a), c.rects);
    }
}

TEST(DesktopRegionTest, RandomRegionsMatchAPixelReference) {
    // The fixed seed repeats the same regions on each run, so the round number in a failure
    // message is enough to find the case.
    std::mt19937 rng(1234);
    // Both ends are included: kGrid itself is needed as an exclusive right or bottom edge, or the
    // last column and row would stay empty.
    std::uniform_int_distribution<int> coord(0, kGrid);
    auto randomRect = [&] {
        // Equal coordinates are kept on purpose as empty rectangles: the region ignores them and
        // paint draws nothing for them.
        int l = coord(rng), r = coord(rng), t = coord(rng), b = coord(rng);
        if (l > r) std::swap(l, r);
        if (t > b) std::swap(t, b);
        return DesktopRect::MakeLTRB(l, t, r, b);
    };
    auto paint = [](Bitmap& bits, const DesktopRect& r) {
        for (int y = r.top(); y < r.bottom(); ++y)
            for (int x = r.left(); x < r.right(); ++x) bits[y * kGrid + x] = true;
    };
    for (int round = 0; round < 300; ++round) {
        DesktopRegion a, b;
        Bitmap refA(kGrid * kGrid, false), refB(kGrid * kGrid, false);
        // a gets 1 to 7 rectangles and b 1 to 5. The two cycles meet in all 35 combinations, the
        // first time within 35 rounds.
        const int na = 1 + round % 7, nb = 1 + round % 5;
        for (int i = 0; i < na; ++i) {
            DesktopRect r = randomRect();
            a.AddRect(r);
            paint(refA, r);
        }
        for (int i = 0; i < nb; ++i) {
            DesktopRect r = randomRect();
            b.AddRect(r);
            paint(refB, r);
        }
        ExpectNormalised(a);
        ASSERT_EQ(Pixels(a), refA) << "round " << round;

        // The iterator's rectangles never overlap: re-adding them gives the same region.
        int covered = 0;
        // The sum of the areas counts an overlap twice, while the bitmap counts each pixel once,
        // so the two agree only if the rectangles are disjoint.
        for (DesktopRegion::Iterator it(a); !it.IsAtEnd(); it.Advance()) covered += it.rect().width() * it.rect().height();
        int set = 0;
        for (bool bit : refA) set += bit;
        ASSERT_EQ(covered, set) << "round " << round;
        DesktopRegion copy;
        copy.AddRegion(a);
        ASSERT_TRUE(copy.Equals(a)) << "round " << round;

        DesktopRegion both;
        both.Intersect(a, b);
        // Cutting can make touching bands equal, which must then be merged: 0-10 above 0-5, cut to
        // 0-3, is a single band.
        ExpectNormalised(both);
        Bitmap refBoth(kGrid * kGrid, false);
        // A pixel belongs to the intersection exactly when it is set in both references.
        for (int i = 0; i < kGrid * kGrid; ++i) refBoth[i] = refA[i] && refB[i];
        ASSERT_EQ(Pixels(both), refBoth) << "round " << round;
    }
}

// Rows are reached through pointers, so a shallow copy would let one region change another. Here b
// keeps its single rectangle while a grows, the swap then exchanges the contents, and clearing b
// at the end must leave a filled.
TEST(DesktopRegionTest, CopySwapAndClearAreDeep) {
    DesktopRegion a = Make({{0, 0, 5, 5}});
    DesktopRegion b(a);
    a.AddRect(DesktopRect::MakeLTRB(10, 10, 12, 12));
    EXPECT_EQ(Rects(b), std::vector<std::string>{"0,0,5,5"});
    b.Swap(&a);
    EXPECT_EQ(Rects(a), std::vector<std::string>{"0,0,5,5"});
    EXPECT_EQ(Rects(b).size(), 2u);
    // The target holds two rectangles at this point, so assignment has to replace the old content
    // and not add to it.
    b = a;
    EXPECT_TRUE(b.Equals(a));
    b.Clear();
    EXPECT_TRUE(b.is_empty());
    EXPECT_FALSE(a.is_empty());
}
