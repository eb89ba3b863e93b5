// Captured 32-bit pictures (blue, green, red, alpha; rows top-down) with their changed region,
// resolution and capture time.
#pragma once

#include <cstdint>
#include <memory>

#include "desktop_capture/DesktopGeometry.h"
#include "desktop_capture/DesktopRegion.h"

namespace webrtc {

// Memory a capture callback may supply for a frame. Nothing here supplies one, so frames own
// their memory; the type stays so the frame classes keep their shape.
class SharedMemory {
public:
    using Handle = void*;
    SharedMemory(void* data, std::size_t size, Handle handle, int id)
        : data_(data), size_(size), handle_(handle), id_(id) {}
    virtual ~SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    Handle handle() const { return handle_; }
    int id() const { return id_; }

private:
    void* const data_;
    const std::size_t size_;
    const Handle handle_;
    const int id_;
};

class DesktopFrame {
public:
    static constexpr int kBytesPerPixel = 4;

    virtual ~DesktopFrame();
    DesktopFrame(const DesktopFrame&) = delete;
    DesktopFrame& operator=(const DesktopFrame&) = delete;

    const DesktopSize& size() const { return size_; }
    int stride() const { return stride_; }
    uint8_t* data() const { return data_; }
    SharedMemory* shared_memory() const { return shared_memory_; }

    const DesktopRegion& updated_region() const { return updated_region_; }
    DesktopRegion* mutable_updated_region() { return &updated_region_; }
    const DesktopPoint& dpi() const { return dpi_; }
    void set_dpi(const DesktopPoint& dpi) { dpi_ = dpi; }
    int capture_time_ms() const { return capture_time_ms_; }
    void set_capture_time_ms(int ms) { capture_time_ms_ = ms; }
    const DesktopRegion* shape() const { return shape_.get(); }

    // The address of pixel (x, y).
    uint8_t* GetFrameDataAtPos(const DesktopPoint& pos) const {
        return data_ + static_cast<std::ptrdiff_t>(stride_) * pos.y() + kBytesPerPixel * pos.x();
    }

    // Copies the rectangle's pixels from `src_buffer` (whose first row is the rectangle's first
    // row) into this frame at the rectangle.
    void CopyPixelsFrom(const uint8_t* src_buffer, int src_stride, const DesktopRect& dest_rect);
    // The same, reading from `src_frame` at `src_pos`.
    void CopyPixelsFrom(const DesktopFrame& src_frame, const DesktopPoint& src_pos, const DesktopRect& dest_rect);

protected:
    DesktopFrame(DesktopSize size, int stride, uint8_t* data, SharedMemory* shared_memory);

    // Set by the derived classes; the base owns neither.
    const DesktopSize size_;
    const int stride_;
    uint8_t* const data_;
    SharedMemory* const shared_memory_;

private:
    DesktopRegion updated_region_;
    DesktopPoint dpi_;
    int capture_time_ms_ = 0;
    std::unique_ptr<DesktopRegion> shape_;
};

// A frame whose memory (width × 4 × height bytes, not cleared) it allocates and frees itself.
class BasicDesktopFrame : public DesktopFrame {
public:
    explicit BasicDesktopFrame(DesktopSize size);
    ~BasicDesktopFrame() override;
};

// A frame over a block of shared memory, which it owns and deletes.
class SharedMemoryDesktopFrame : public DesktopFrame {
public:
    SharedMemoryDesktopFrame(DesktopSize size, int stride, SharedMemory* shared_memory);
    ~SharedMemoryDesktopFrame() override;
};

}  // namespace webrtc
