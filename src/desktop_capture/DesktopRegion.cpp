/*
 * Keeps a pixel set as non-overlapping bands and does union, intersection and traversal on them.
 * Adding a rectangle splits the bands it partly covers, inserts its span into each band in its
 * range and fills the gaps with new bands. Intersection walks two band lists in step, and their
 * spans likewise. Both then merge equal neighbours, which Equals and the iterator build on. The
 * map holds raw pointers that the region owns, so a band that is erased must also be deleted, and
 * a band's bottom must stay equal to its key.
 */
#include "desktop_capture/DesktopRegion.h"

#include <algorithm>

namespace webrtc {

DesktopRegion::DesktopRegion(const DesktopRegion& other) { *this = other; }

DesktopRegion& DesktopRegion::operator=(const DesktopRegion& other) {
    if (this == &other) return *this;
    Clear();
    // Bands are copied one by one so that the two regions never share a Row. They arrive in key
    // order, so the end is the right hint.
    for (const auto& [bottom, row] : other.rows_) rows_.emplace_hint(rows_.end(), bottom, new Row(*row));
    return *this;
}

DesktopRegion::~DesktopRegion() { Clear(); }

bool DesktopRegion::Equals(const DesktopRegion& other) const {
    if (rows_.size() != other.rows_.size()) return false;
    // The sizes are equal, so it2 needs no end check. Comparing bands is enough because equal
    // neighbours have been merged.
    for (auto it1 = rows_.begin(), it2 = other.rows_.begin(); it1 != rows_.end(); ++it1, ++it2) {
        if (it1->first != it2->first || it1->second->top != it2->second->top ||
            it1->second->spans != it2->second->spans)
            return false;
    }
    return true;
}

void DesktopRegion::Clear() {
    for (auto& [bottom, row] : rows_) delete row;
    rows_.clear();
}

void DesktopRegion::AddRect(const DesktopRect& rect) {
    if (rect.is_empty()) return;

    int top = rect.top();
    // Finds the first band whose bottom lies below `top`. A band ending exactly at `top` is
    // skipped, as its bottom is exclusive.
    Rows::iterator row = rows_.upper_bound(top);
    while (top < rect.bottom()) {
        if (row == rows_.end() || top < row->second->top) {
            // A gap above `row` (or nothing below): a new row covers what the rectangle needs of it.
            int bottom = rect.bottom();
            if (row != rows_.end() && row->second->top < bottom) bottom = row->second->top;
            // For the rest of the pass `row` is the new, still empty band, which gets its span
            // below.
            row = rows_.emplace_hint(row, bottom, new Row(top, bottom));
        } else if (top > row->second->top) {
            // The rectangle starts inside `row`: split off the part above it.
            Row* upper = new Row(row->second->top, top);
            upper->spans = row->second->spans;
            rows_.emplace_hint(row, top, upper);
            // The lower part keeps the existing entry because its bottom, the key, is unchanged;
            // the upper part needs a new one. Adding (5, 5, 15, 15) to a band 0–10 with span 0–10
            // leaves 0–5 with 0–10, 5–10 with 0–15 and 10–15 with 5–15.
            row->second->top = top;
        }

        if (rect.bottom() < row->second->bottom) {
            // The rectangle ends inside `row`: split it and go on with the upper part.
            Row* upper = new Row(top, rect.bottom());
            upper->spans = row->second->spans;
            row->second->top = rect.bottom();
            row = rows_.emplace_hint(row, rect.bottom(), upper);
        }

        AddSpanToRow(row->second, rect.left(), rect.right());
        top = row->second->bottom;
        MergeWithPrecedingRow(row);
        ++row;
    }

    // The row just below the rectangle may now equal the last row touched.
    if (row != rows_.end()) MergeWithPrecedingRow(row);
}

void DesktopRegion::AddRegion(const DesktopRegion& region) {
    for (Iterator it(region); !it.IsAtEnd(); it.Advance()) AddRect(it.rect());
}

void DesktopRegion::Intersect(const DesktopRegion& region1, const DesktopRegion& region2) {
    // The result is built in place, so neither argument may be this region.
    Clear();
    if (region1.is_empty() || region2.is_empty()) return;

    Rows::const_iterator it1 = region1.rows_.begin(), end1 = region1.rows_.end();
    Rows::const_iterator it2 = region2.rows_.begin(), end2 = region2.rows_.end();
    while (it1 != end1 && it2 != end2) {
        // it1 is always the row that starts higher.
        if (it2->second->top < it1->second->top) {
            std::swap(it1, it2);
            std::swap(end1, end2);
        }
        // The higher band ends before the other begins, so it can't meet any later band either.
        if (it1->second->bottom <= it2->second->top) {
            ++it1;
            continue;
        }

        const int top = it2->second->top;
        const int bottom = std::min(it1->second->bottom, it2->second->bottom);
        // Each pass ends at a larger bottom than the last, so appending keeps the key order. Bands
        // 0–10 and 5–20 give 5–10.
        Rows::iterator newRow = rows_.emplace_hint(rows_.end(), bottom, new Row(top, bottom));
        IntersectRows(it1->second->spans, it2->second->spans, &newRow->second->spans);
        // A band without spans must not stay: the iterator reads the first span of a band
        // unchecked.
        if (newRow->second->spans.empty()) {
            delete newRow->second;
            rows_.erase(newRow);
        } else {
            MergeWithPrecedingRow(newRow);
        }

        // Only a band that is used up moves on; the other may still overlap what follows. Both
        // move when they end together.
        if (it1->second->bottom == bottom) ++it1;
        if (it2->second->bottom == bottom) ++it2;
    }
}

void DesktopRegion::IntersectWith(const DesktopRegion& region) {
    DesktopRegion old;
    // The old content moves out first because Intersect clears its target before reading.
    Swap(&old);
    Intersect(old, region);
}

void DesktopRegion::IntersectWith(const DesktopRect& rect) { IntersectWith(DesktopRegion(rect)); }

void DesktopRegion::Swap(DesktopRegion* region) { rows_.swap(region->rows_); }

bool DesktopRegion::CompareSpanRight(const Span& r, int value) { return r.right < value; }
bool DesktopRegion::CompareSpanLeft(const Span& r, int value) { return r.left < value; }

void DesktopRegion::AddSpanToRow(Row* row, int left, int right) {
    RowSpanSet& spans = row->spans;
    // Spans added in left-to-right order are appended without a search.
    if (spans.empty() || left > spans.back().right) {
        spans.emplace_back(left, right);
        return;
    }

    // The first span that ends at or after `left`, and the first that starts after `right`
    // (a span starting exactly at `right` touches this one and is merged with it).
    auto start = std::lower_bound(spans.begin(), spans.end(), left, CompareSpanRight);
    // right + 1 makes the search pass a span starting exactly at `right`. Adding 10–20 to 0–10 and
    // 20–30 thus joins all three into 0–30.
    auto end = std::lower_bound(start, spans.end(), right + 1, CompareSpanLeft);
    if (end == spans.begin()) {
        spans.emplace(spans.begin(), left, right);
        return;
    }
    --end;  // the last span that starts at or before `right`
    // No span touches the new one, which lies in the gap before `start`: 10–15 goes between 0–5
    // and 20–30.
    if (end < start) {
        spans.emplace(start, left, right);
        return;
    }
    start->left = std::min(left, start->left);
    start->right = std::max(right, end->right);
    spans.erase(start + 1, end + 1);
}

void DesktopRegion::MergeWithPrecedingRow(Rows::iterator row) {
    if (row == rows_.begin()) return;
    Rows::iterator previous = std::prev(row);
    if (previous->second->bottom == row->second->top && previous->second->spans == row->second->spans) {
        // The lower band survives because its key is still right after growing upward. Erasing the
        // other leaves `row` valid, so callers can go on iterating from it.
        row->second->top = previous->second->top;
        delete previous->second;
        rows_.erase(previous);
    }
}

void DesktopRegion::IntersectRows(const RowSpanSet& set1, const RowSpanSet& set2, RowSpanSet* output) {
    RowSpanSet::const_iterator it1 = set1.begin(), end1 = set1.end();
    RowSpanSet::const_iterator it2 = set2.begin(), end2 = set2.end();
    while (it1 != end1 && it2 != end2) {
        // it1 is always the span that starts further left.
        if (it2->left < it1->left) {
            std::swap(it1, it2);
            std::swap(end1, end2);
        }
        // Spans that only touch share no pixel, hence <=.
        if (it1->right <= it2->left) {
            ++it1;
            continue;
        }
        const int right = std::min(it1->right, it2->right);
        // Spans 0–10 and 20–30 against 5–25 give 5–10 and 20–25.
        output->emplace_back(it2->left, right);
        if (it1->right == right) ++it1;
        if (it2->right == right) ++it2;
    }
}

// Keeps a reference and iterators into the region, so the region must outlive it and stay
// unchanged meanwhile. previous_row_ at the end means there is no band above yet.
DesktopRegion::Iterator::Iterator(const DesktopRegion& region)
    : region_(region), row_(region.rows_.begin()), previous_row_(region.rows_.end()) {
    if (!IsAtEnd()) {
        row_span_ = row_->second->spans.begin();
        UpdateCurrentRect();
    }
}

bool DesktopRegion::Iterator::IsAtEnd() const { return row_ == region_.rows_.end(); }

void DesktopRegion::Iterator::Advance() {
    while (true) {
        // Must not be called at the end, where there is no span to step from.
        ++row_span_;
        if (row_span_ == row_->second->spans.end()) {
            previous_row_ = row_;
            ++row_;
            if (row_ != region_.rows_.end()) row_span_ = row_->second->spans.begin();
        }
        if (IsAtEnd()) return;
        if (IsSpanInPreviousRow()) continue;  // returned already, as part of a taller rectangle
        UpdateCurrentRect();
        return;
    }
}

bool DesktopRegion::Iterator::IsSpanInPreviousRow() const {
    if (previous_row_ == region_.rows_.end() || previous_row_->second->bottom != row_->second->top) return false;
    const RowSpanSet& spans = previous_row_->second->spans;
    // Spans are sorted by left edge, so the only candidate is the first one starting at or after
    // this span's left.
    auto it = std::lower_bound(spans.begin(), spans.end(), row_span_->left, CompareSpanLeft);
    return it != spans.end() && *it == *row_span_;
}

void DesktopRegion::Iterator::UpdateCurrentRect() {
    // Extend the span downward while the next row touches and holds it exactly.
    int bottom;
    Rows::const_iterator bottomRow = row_;
    while (true) {
        bottom = bottomRow->second->bottom;
        Rows::const_iterator next = std::next(bottomRow);
        if (next == region_.rows_.end() || next->second->top != bottom) break;
        const RowSpanSet& spans = next->second->spans;
        auto it = std::lower_bound(spans.begin(), spans.end(), row_span_->left, CompareSpanLeft);
        if (it == spans.end() || !(*it == *row_span_)) break;
        bottomRow = next;
    }
    // Bands 0–5 with span 0–10 and 5–10 with spans 0–10 and 20–30 yield (0, 0, 10, 10), then (20,
    // 5, 30, 10).
    rect_ = DesktopRect::MakeLTRB(row_span_->left, row_->second->top, row_span_->right, bottom);
}

}  // namespace webrtc
