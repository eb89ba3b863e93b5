/*
 * Holds the steps for showing an I420 frame: the device parameters, the plane copy into a locked
 * surface, and the draw. The surface must be unlocked between the copy and PresentSurface, as
 * StretchRect cannot read a locked one.
 */
#include "framework/D3DPresent.h"

#include <cstring>

D3DPRESENT_PARAMETERS WindowedPresentParameters() {
    D3DPRESENT_PARAMETERS params;
    // The back buffer size stays 0, which makes Direct3D take it from the window's client area.
    std::memset(&params, 0, sizeof(params));
    params.Windowed = TRUE;
    params.SwapEffect = D3DSWAPEFFECT_DISCARD;
    params.BackBufferFormat = D3DFMT_UNKNOWN;
    params.BackBufferCount = 1;
    return params;
}

void CopyI420ToYV12(const uint8_t* frame, size_t width, size_t height, uint8_t* dst, size_t pitch) {
    for (size_t row = 0; row < height; ++row) std::memcpy(dst + row * pitch, frame + row * width, width);
    // At 640x360, U starts at byte 230400 and V at 288000. With a pitch of 704 the surface's V
    // plane starts at 253440, so source and target offsets must be computed separately.
    const uint8_t* u = frame + width * height;
    const uint8_t* v = frame + width * height * 5 / 4;
    uint8_t* dstV = dst + pitch * height;
    uint8_t* dstU = dst + pitch * height * 5 / 4;
    for (size_t row = 0; row < height / 2; ++row) {
        std::memcpy(dstV + row * pitch / 2, v + row * width / 2, width / 2);
        std::memcpy(dstU + row * pitch / 2, u + row * width / 2, width / 2);
    }
}

HRESULT PresentSurface(IDirect3DDevice9* device, IDirect3DSurface9* surface, const RECT* dest) {
    device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
    device->BeginScene();
    IDirect3DSurface9* backBuffer = nullptr;
    if (SUCCEEDED(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer))) {
        device->StretchRect(surface, nullptr, backBuffer, dest, D3DTEXF_LINEAR);
        // GetBackBuffer adds a reference, which would keep the buffer alive if not given back.
        backBuffer->Release();
    }
    device->EndScene();
    return device->Present(nullptr, nullptr, nullptr, nullptr);
}
