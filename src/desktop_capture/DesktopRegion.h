// A set of pixels stored as horizontal bands ("rows"), each a sorted list of disjoint spans.
// Neighbouring rows with equal spans are merged, so the iterator yields few, tall rectangles.
// Rectangles added left to right and top to bottom (as change detection does) are appended
// without searching.
#pragma once

#include <map>
#include <vector>

#include "desktop_capture/DesktopGeometry.h"

namespace webrtc {

class DesktopRegion {
public:
    struct Span {
        Span(int l, int r) : left(l), right(r) {}
        bool operator==(const Span& other) const { return left == other.left && right == other.right; }
        int left;
        int right;  // exclusive
    };
    using RowSpanSet = std::vector<Span>;

    struct Row {
        Row(int t, int b) : top(t), bottom(b) {}
        int top;
        int bottom;  // exclusive
        RowSpanSet spans;
    };
    // Keyed by each row's bottom.
    using Rows = std::map<int, Row*>;

    class Iterator {
    public:
        explicit Iterator(const DesktopRegion& target);
        bool IsAtEnd() const;
        void Advance();
        const DesktopRect& rect() const { return rect_; }

    private:
        // Whether the row above (previous_row_) touches the current row and holds the current
        // span exactly: then this span was part of a taller rectangle already returned.
        bool IsSpanInPreviousRow() const;
        void UpdateCurrentRect();

        const DesktopRegion& region_;
        Rows::const_iterator row_;
        Rows::const_iterator previous_row_;
        RowSpanSet::const_iterator row_span_;
        DesktopRect rect_;
    };

    DesktopRegion() = default;
    explicit DesktopRegion(const DesktopRect& rect) { AddRect(rect); }
    DesktopRegion(const DesktopRegion& other);
    DesktopRegion& operator=(const DesktopRegion& other);
    ~DesktopRegion();

    bool is_empty() const { return rows_.empty(); }
    bool Equals(const DesktopRegion& other) const;

    void Clear();
    void AddRect(const DesktopRect& rect);
    void AddRegion(const DesktopRegion& region);
    // This region becomes the intersection of the two (its previous content is discarded).
    void Intersect(const DesktopRegion& region1, const DesktopRegion& region2);
    void IntersectWith(const DesktopRegion& region);
    void IntersectWith(const DesktopRect& rect);
    void Swap(DesktopRegion* region);

    // The bands as they are stored, for tests and diagnostics.
    const Rows& rows() const { return rows_; }

private:
    static void AddSpanToRow(Row* row, int left, int right);
    static bool CompareSpanRight(const Span& r, int value);
    static bool CompareSpanLeft(const Span& r, int value);
    static void IntersectRows(const RowSpanSet& set1, const RowSpanSet& set2, RowSpanSet* output);
    void MergeWithPrecedingRow(Rows::iterator row);

    Rows rows_;
};

}  // namespace webrtc
