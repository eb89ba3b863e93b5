/*
 * Copies pixel rectangles between buffers whose strides may differ, and ties each kind of frame to
 * the way its memory is released. The base class only stores the pointers it is given, while the
 * derived constructors obtain the memory and their destructors free it. Both copy overloads end in
 * the same row-by-row loop.
 */
#include "desktop_capture/DesktopFrame.h"

#include <cstring>

namespace webrtc {

DesktopFrame::DesktopFrame(DesktopSize size, int stride, uint8_t* data, SharedMemory* shared_memory)
    : size_(size), stride_(stride), data_(data), shared_memory_(shared_memory) {}

DesktopFrame::~DesktopFrame() = default;

void DesktopFrame::CopyPixelsFrom(const uint8_t* src_buffer, int src_stride, const DesktopRect& dest_rect) {
    uint8_t* dest = GetFrameDataAtPos(dest_rect.top_left());
    const std::size_t rowBytes = static_cast<std::size_t>(kBytesPerPixel) * dest_rect.width();
    // Rows are copied one by one because either stride may be larger than rowBytes. Nothing is
    // clipped, so the rectangle must lie inside both pictures.
    for (int y = 0; y < dest_rect.height(); ++y) {
        std::memcpy(dest, src_buffer, rowBytes);
        src_buffer += src_stride;
        dest += stride_;
    }
}

void DesktopFrame::CopyPixelsFrom(const DesktopFrame& src_frame, const DesktopPoint& src_pos,
                                  const DesktopRect& dest_rect) {
    CopyPixelsFrom(src_frame.GetFrameDataAtPos(src_pos), src_frame.stride(), dest_rect);
}

namespace {
uint8_t* AllocatePicture(const DesktopSize& size) {
    // An empty size yields null, which the destructor's delete[] accepts.
    if (size.is_empty()) return nullptr;
    return new uint8_t[static_cast<std::size_t>(size.width()) * DesktopFrame::kBytesPerPixel * size.height()];
}
}  // namespace

BasicDesktopFrame::BasicDesktopFrame(DesktopSize size)
    : DesktopFrame(size, kBytesPerPixel * size.width(), AllocatePicture(size), nullptr) {}

BasicDesktopFrame::~BasicDesktopFrame() { delete[] data_; }

SharedMemoryDesktopFrame::SharedMemoryDesktopFrame(DesktopSize size, int stride, SharedMemory* shared_memory)
    : DesktopFrame(size, stride, static_cast<uint8_t*>(shared_memory->data()), shared_memory) {}

SharedMemoryDesktopFrame::~SharedMemoryDesktopFrame() { delete shared_memory_; }

}  // namespace webrtc
