// Draws I420 frames into a host window with Direct3D 9: a windowed device on the window, one YV12
// off-screen surface of the frame size, and a destination rectangle that keeps the frame's aspect
// ratio inside the client area (black bars once the difference exceeds 10 pixels). It follows the
// window: a changed client size, or a window hidden while playing, re-initialises it (and shows
// the window again unless the owner's hide-play setting says not to).
//
// One render thread calls InitD3D, Display, Reset and Cleanup; SetPlaying may come from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/D3D9.h"

class CD3DDisplay {
public:
    // `hidePlay` answers whether a re-initialised window must stay hidden; none means "show it".
    explicit CD3DDisplay(std::function<bool()> hidePlay = {});
    ~CD3DDisplay();
    CD3DDisplay(const CD3DDisplay&) = delete;
    CD3DDisplay& operator=(const CD3DDisplay&) = delete;

    // 0 when initialised (or already initialised), -1 on failure.
    int InitD3D(HWND window, unsigned width, unsigned height);
    // One I420 frame of the initialised size: 0 drawn or skipped, -1 on failure. `unchanged`
    // says the frame is the very one of the previous call (a redraw): when the surface still
    // holds it, it is presented again without being copied in.
    int Display(const uint8_t* frame, int size, bool unchanged = false);
    int Reset(HWND window, int width, int height);
    int Cleanup();
    void SetPlaying(bool playing) { m_bPlaying.store(playing); }

    // The rectangle the frame is stretched into, for tests.
    RECT GetDestRect() const { return m_rtDest; }

    // Consecutive failed presents tolerated before Display fails.
    static constexpr int kMaxPresentFailures = 5;

private:
    IDirect3D9* m_pDirect3D9 = nullptr;
    IDirect3DDevice9* m_pDirect3DDevice = nullptr;
    IDirect3DSurface9* m_pDirect3DSurfaceRender = nullptr;
    RECT m_rtDest{};
    RECT m_rtClient{};
    bool m_bInited = false;
    std::atomic<bool> m_bPlaying{false};
    uint32_t m_nWidth = 0;
    uint32_t m_nHeight = 0;
    HWND m_hWnd = nullptr;
    std::mutex m_mutex;
    int m_iPresentFailures = 0;
    bool m_bUploaded = false;  // the surface holds the frame of the last Display call
    std::function<bool()> m_hidePlay;
};

// The part of a cw x ch client area that a width x height frame fills with its aspect ratio kept:
// a direction whose spare room is 10 pixels or less (or negative) gets no bars.
RECT LetterboxRect(const RECT& client, unsigned width, unsigned height);
