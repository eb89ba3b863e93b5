// What the two Direct3D 9 displays share: releasing their COM objects, the windowed present
// parameters, the copy of an I420 frame into a locked YV12 surface, and the draw of that surface
// into the back buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/D3D9.h"

// Releases a COM object until its count reaches 0 (at most 10 calls) and clears the pointer.
template <class T>
void ReleaseAll(T*& object) {
    if (!object) return;
    for (int i = 0; i < 10 && object->Release() != 0; ++i) {
    }
    object = nullptr;
}

// A windowed device with one back buffer of the window's format, discarded on present.
D3DPRESENT_PARAMETERS WindowedPresentParameters();

// Copies a tightly packed I420 frame of width x height into a locked YV12 surface whose luma rows
// are `pitch` bytes apart (its chroma rows half that). YV12 wants V before U: the frame's V plane
// goes first.
void CopyI420ToYV12(const uint8_t* frame, size_t width, size_t height, uint8_t* dst, size_t pitch);

// Clears the back buffer to black, stretches `surface` into `dest` of it and presents; the result
// of the present.
HRESULT PresentSurface(IDirect3DDevice9* device, IDirect3DSurface9* surface, const RECT* dest);
