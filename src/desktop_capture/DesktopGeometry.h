// Points, sizes and rectangles of the desktop capture code, in pixels. A rectangle's right and
// bottom edges are exclusive.
#pragma once

namespace webrtc {

// A position or an offset; coordinates may be negative, as on a monitor left of the primary one.
class DesktopPoint {
public:
    DesktopPoint() = default;
    DesktopPoint(int x, int y) : x_(x), y_(y) {}

    int x() const { return x_; }
    int y() const { return y_; }
    void set(int x, int y) {
        x_ = x;
        y_ = y;
    }
    bool equals(const DesktopPoint& other) const { return x_ == other.x_ && y_ == other.y_; }
    // Gives the offset from `other` to this point: (5, 7) minus (2, 3) is (3, 4).
    DesktopPoint subtract(const DesktopPoint& other) const { return DesktopPoint(x_ - other.x_, y_ - other.y_); }

private:
    int x_ = 0;
    int y_ = 0;
};

class DesktopSize {
public:
    DesktopSize() = default;
    DesktopSize(int width, int height) : width_(width), height_(height) {}

    int width() const { return width_; }
    int height() const { return height_; }
    void set(int width, int height) {
        width_ = width;
        height_ = height;
    }
    // One dimension of zero or less is enough, so a negative width counts as empty too.
    bool is_empty() const { return width_ <= 0 || height_ <= 0; }
    bool equals(const DesktopSize& other) const { return width_ == other.width_ && height_ == other.height_; }

private:
    int width_ = 0;
    int height_ = 0;
};

// Stored as four edges rather than a position and a size, which keeps intersecting and moving
// simple. The edges are not checked or reordered, so a rectangle may be inverted, and is_empty()
// reports that.
class DesktopRect {
public:
    DesktopRect() = default;

    static DesktopRect MakeSize(const DesktopSize& size) { return DesktopRect(0, 0, size.width(), size.height()); }
    static DesktopRect MakeWH(int width, int height) { return DesktopRect(0, 0, width, height); }
    // Converts a size to exclusive edges: (10, 20, 30, 40) gives right 40 and bottom 60.
    static DesktopRect MakeXYWH(int x, int y, int width, int height) {
        return DesktopRect(x, y, x + width, y + height);
    }
    static DesktopRect MakeLTRB(int left, int top, int right, int bottom) {
        return DesktopRect(left, top, right, bottom);
    }

    int left() const { return left_; }
    int top() const { return top_; }
    int right() const { return right_; }
    int bottom() const { return bottom_; }
    // Needs no +1 because the right edge is exclusive; negative when the edges are inverted.
    int width() const { return right_ - left_; }
    int height() const { return bottom_ - top_; }
    DesktopPoint top_left() const { return DesktopPoint(left_, top_); }
    DesktopSize size() const { return DesktopSize(width(), height()); }

    bool is_empty() const { return !(left_ < right_ && top_ < bottom_); }
    bool equals(const DesktopRect& other) const {
        return left_ == other.left_ && top_ == other.top_ && right_ == other.right_ && bottom_ == other.bottom_;
    }
    // The left and top edges belong to the rectangle, the right and bottom ones do not, so a point
    // on the border of two adjoining rectangles is in just one of them.
    bool Contains(const DesktopPoint& p) const {
        return left_ <= p.x() && p.x() < right_ && top_ <= p.y() && p.y() < bottom_;
    }

    // The common part of both rectangles; (0, 0, 0, 0) when they do not overlap.
    void IntersectWith(const DesktopRect& other) {
        // Takes the larger of the near edges and the smaller of the far ones: (0, 0, 10, 10) with
        // (5, 5, 20, 20) leaves (5, 5, 10, 10).
        left_ = left_ > other.left_ ? left_ : other.left_;
        top_ = top_ > other.top_ ? top_ : other.top_;
        right_ = right_ < other.right_ ? right_ : other.right_;
        bottom_ = bottom_ < other.bottom_ ? bottom_ : other.bottom_;
        // Without overlap the edges cross; resetting them gives each empty result the same value
        // for equals().
        if (is_empty()) left_ = top_ = right_ = bottom_ = 0;
    }
    // Moves opposite edges by the same amount, so the size stays as it was.
    void Translate(int dx, int dy) {
        left_ += dx;
        right_ += dx;
        top_ += dy;
        bottom_ += dy;
    }

private:
    DesktopRect(int left, int top, int right, int bottom) : left_(left), top_(top), right_(right), bottom_(bottom) {}

    int left_ = 0;
    int top_ = 0;
    int right_ = 0;
    int bottom_ = 0;
};

}  // namespace webrtc
