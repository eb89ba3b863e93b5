/*
 * Sits between a screen capturer and the outer callback by registering itself as the callback of
 * both the capturer and the mouse monitor. Capture lets the monitor report shape and position,
 * which are stored, and then runs the capturer, whose finished frame is wrapped with the cursor
 * and passed on. Start must come before Capture, since it sets callback_ and connects both
 * sources. The stored cursor state is not locked, so the calls have to come from one thread at a
 * time.
 */
#include "desktop_capture/DesktopAndCursorComposer.h"

#include <cstring>

namespace webrtc {

namespace {

// Blends the premultiplied cursor picture into the frame.
void AlphaBlend(uint8_t* dest, int dest_stride, const uint8_t* src, int src_stride, const DesktopSize& size) {
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const uint8_t* s = src + x * DesktopFrame::kBytesPerPixel;
            uint8_t* d = dest + x * DesktopFrame::kBytesPerPixel;
            const uint32_t alpha = s[3];
            if (alpha == 0) continue;
            if (alpha == 255) {
                std::memcpy(d, s, 4);
                continue;
            }
            // The cursor's colours are already multiplied by alpha, so they are added as they are.
            // With alpha 128, a frame value of 200 and a cursor value of 100 give 200 * 127 / 255
            // = 99, plus 100 = 199. The sum stays within 255 as long as no colour exceeds its
            // alpha.
            for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(d[c] * (255 - alpha) / 255 + s[c]);
        }
        src += src_stride;
        dest += dest_stride;
    }
}

// The captured frame with the cursor drawn in; deleting it puts the covered pixels back.
class DesktopFrameWithCursor : public DesktopFrame {
public:
    // Takes ownership of the frame but shares its pixel buffer, so the cursor is drawn in place.
    // original_frame_ keeps that buffer alive as long as this wrapper exists.
    DesktopFrameWithCursor(DesktopFrame* frame, const CursorImage& cursor, const DesktopPoint& position)
        : DesktopFrame(frame->size(), frame->stride(), frame->data(), frame->shared_memory()), original_frame_(frame) {
        set_dpi(frame->dpi());
        set_capture_time_ms(frame->capture_time_ms());
        mutable_updated_region()->Swap(frame->mutable_updated_region());

        const DesktopPoint image_pos = position.subtract(cursor.hotspot());
        DesktopRect target_rect = DesktopRect::MakeSize(cursor.image().size());
        target_rect.Translate(image_pos.x(), image_pos.y());
        // Remembered before clipping, to tell later how much of the cursor was cut off at the left
        // and top.
        const DesktopPoint target_origin = target_rect.top_left();
        target_rect.IntersectWith(DesktopRect::MakeSize(size()));
        // Nothing is drawn, and restore_frame_ stays null, so the destructor has nothing to put
        // back.
        if (target_rect.is_empty()) return;

        // Keep what the cursor covers, then draw it.
        restore_position_ = target_rect.top_left();
        restore_frame_ = std::make_unique<BasicDesktopFrame>(target_rect.size());
        restore_frame_->CopyPixelsFrom(*this, target_rect.top_left(), DesktopRect::MakeSize(restore_frame_->size()));

        // A cursor image placed at (-3, -2) is clipped to start at (0, 0), so the shift is (3, 2)
        // and blending begins at that pixel of the image.
        const DesktopPoint origin_shift = target_rect.top_left().subtract(target_origin);
        AlphaBlend(GetFrameDataAtPos(target_rect.top_left()), stride(), cursor.image().GetFrameDataAtPos(origin_shift),
                   cursor.image().stride(), target_rect.size());
    }

    ~DesktopFrameWithCursor() override {
        // Runs before the members are destroyed, so the buffer owned by original_frame_ still
        // exists while the saved pixels are copied back.
        if (restore_frame_) {
            CopyPixelsFrom(*restore_frame_, DesktopPoint(),
                           DesktopRect::MakeXYWH(restore_position_.x(), restore_position_.y(),
                                                 restore_frame_->size().width(), restore_frame_->size().height()));
        }
    }

private:
    std::unique_ptr<DesktopFrame> original_frame_;
    DesktopPoint restore_position_;
    std::unique_ptr<DesktopFrame> restore_frame_;
};

}  // namespace

DesktopAndCursorComposer::DesktopAndCursorComposer(DesktopCapturer* desktop_capturer,
                                                   MouseCursorMonitor* mouse_monitor,
                                                   const DesktopPoint& capture_origin)
    : desktop_capturer_(desktop_capturer), mouse_monitor_(mouse_monitor), capture_origin_(capture_origin) {}

DesktopAndCursorComposer::~DesktopAndCursorComposer() = default;

void DesktopAndCursorComposer::Start(DesktopCapturer::Callback* callback) {
    callback_ = callback;
    if (mouse_monitor_) mouse_monitor_->Init(this, MouseCursorMonitor::SHAPE_AND_POSITION);
    desktop_capturer_->Start(this);
}

void DesktopAndCursorComposer::Capture(const DesktopRegion& region) {
    // Cursor first, so its data belongs to the capture that follows.
    if (mouse_monitor_) mouse_monitor_->Capture();
    desktop_capturer_->Capture(region);
}

void DesktopAndCursorComposer::SetExcludedWindow(HWND window) { desktop_capturer_->SetExcludedWindow(window); }

SharedMemory* DesktopAndCursorComposer::CreateSharedMemory(std::size_t size) {
    // Forwarded, so that the memory for the capturer's frames comes from the outer callback.
    return callback_->CreateSharedMemory(size);
}

void DesktopAndCursorComposer::OnCaptureCompleted(DesktopFrame* frame) {
    // A failed capture (null) passes through unchanged, as does a frame before the first shape has
    // arrived.
    if (frame && cursor_ && cursor_state_ == MouseCursorMonitor::INSIDE) {
        // The monitor reports the position on its display; the frame starts at the capture origin.
        frame = new DesktopFrameWithCursor(frame, *cursor_, cursor_position_.subtract(capture_origin_));
    }
    callback_->OnCaptureCompleted(frame);
}

// Takes ownership. The shape stays in use for later frames until another one replaces it.
void DesktopAndCursorComposer::OnCursorShape(CursorImage* cursor) { cursor_.reset(cursor); }

void DesktopAndCursorComposer::OnCursorPosition(MouseCursorMonitor::CursorState state, const DesktopPoint& position) {
    cursor_state_ = state;
    cursor_position_ = position;
}

}  // namespace webrtc
