/*
 * Creates a bitmap whose pixels are also plain memory, so GDI drawing and the frame's own pixel
 * access reach the same bytes. Create takes over the shared memory whether it succeeds or not, and
 * the frame then owns both that memory and the bitmap.
 */
#include "desktop_capture/DesktopFrameWin.h"

#include <cstdio>
#include <cstring>

namespace webrtc {

DesktopFrameWin::DesktopFrameWin(DesktopSize size, int stride, uint8_t* data, SharedMemory* shared_memory,
                                 HBITMAP bitmap)
    : DesktopFrame(size, stride, data, shared_memory), bitmap_(bitmap), owned_shared_memory_(shared_memory) {}

// The bitmap goes first: members are destroyed after this body, so the shared memory object
// outlives it.
DesktopFrameWin::~DesktopFrameWin() { DeleteObject(bitmap_); }

std::unique_ptr<DesktopFrameWin> DesktopFrameWin::Create(DesktopSize size, SharedMemory* shared_memory, HDC hdc) {
    const int bytes_per_row = size.width() * kBytesPerPixel;

    BITMAPINFO bmi;
    // Zeroing also selects BI_RGB, whose value is 0.
    std::memset(&bmi, 0, sizeof bmi);
    bmi.bmiHeader.biHeight = -size.height();  // rows top-down
    bmi.bmiHeader.biWidth = size.width();
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = DesktopFrame::kBytesPerPixel * 8;
    bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
    bmi.bmiHeader.biSizeImage = static_cast<DWORD>(bytes_per_row) * static_cast<DWORD>(size.height());

    // With no section handle, the system allocates the pixel memory itself.
    HANDLE section_handle = shared_memory ? shared_memory->handle() : nullptr;
    void* data = nullptr;
    HBITMAP bitmap = CreateDIBSection(hdc, &bmi, DIB_RGB_COLORS, &data, section_handle, 0);
    if (!bitmap) {
        std::printf("Failed to allocate new window frame %u\n", static_cast<unsigned>(GetLastError()));
        delete shared_memory;
        return nullptr;
    }
    return std::unique_ptr<DesktopFrameWin>(
        new DesktopFrameWin(size, bytes_per_row, static_cast<uint8_t*>(data), shared_memory, bitmap));
}

}  // namespace webrtc
