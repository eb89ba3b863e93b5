// The software Direct3D device: what a window shows after a present is exactly what drawing every
// call into pixels at once gives, even though the device composes only when the pixels are read,
// and a presented picture never changes when its surface is written again.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>
#include <vector>

#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

constexpr int kClientW = 320, kClientH = 240;

// Planes of a test picture (tightly packed I420) whose values depend on `seed`.
struct Picture {
    int w, h;
    std::vector<uint8_t> y, u, v;
    Picture(int width, int height, int seed) : w(width), h(height) {
        y.resize(static_cast<size_t>(w) * h);
        u.resize(static_cast<size_t>(w / 2) * (h / 2));
        v.resize(u.size());
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(16 + (r * 3 + c * 5 + seed * 41) % 220);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(64 + (i * 7 + seed * 13) % 128);
            v[i] = static_cast<uint8_t>(200 - (i * 11 + seed * 29) % 150);
        }
    }
};

// The window's back buffer drawn at once, call by call: the reference a lazy device must match.
struct EagerTarget {
    std::vector<uint32_t> argb = std::vector<uint32_t>(static_cast<size_t>(kClientW) * kClientH, 0);
    void Clear(uint32_t color) { std::fill(argb.begin(), argb.end(), color); }
    void Stretch(const Picture& p, RECT s, RECT d, bool linear) {
        const int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
        const int cw = (dw + 1) / 2, ch = (dh + 1) / 2;
        std::vector<uint8_t> sy(static_cast<size_t>(dw) * dh), su(static_cast<size_t>(cw) * ch), sv(su.size());
        const size_t co = static_cast<size_t>(s.top / 2) * (p.w / 2) + s.left / 2;
        libyuv::I420Scale(p.y.data() + static_cast<size_t>(s.top) * p.w + s.left, p.w, p.u.data() + co, p.w / 2,
                          p.v.data() + co, p.w / 2, sw, sh, sy.data(), dw, su.data(), cw, sv.data(), cw, dw, dh,
                          linear ? libyuv::kFilterBilinear : libyuv::kFilterNone);
        libyuv::I420ToARGB(sy.data(), dw, su.data(), cw, sv.data(), cw,
                           reinterpret_cast<uint8_t*>(argb.data() + static_cast<size_t>(d.top) * kClientW + d.left),
                           kClientW * 4, dw, dh);
    }
};

class D3D9Test : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        m_window = kivsim::CreateHostWindow(kClientW, kClientH);
        m_d3d = Direct3DCreate9(D3D_SDK_VERSION);
        ASSERT_TRUE(m_d3d);
        D3DPRESENT_PARAMETERS params{};
        params.Windowed = TRUE;
        params.SwapEffect = D3DSWAPEFFECT_DISCARD;
        ASSERT_EQ(m_d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, m_window, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                      &params, &m_device),
                  S_OK);
        ASSERT_EQ(m_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &m_back), S_OK);
    }
    void TearDown() override {
        for (IDirect3DSurface9* s : m_surfaces) s->Release();
        if (m_back) m_back->Release();
        if (m_device) m_device->Release();
        if (m_d3d) m_d3d->Release();
        EXPECT_EQ(kivsim::LiveD3DSurfaces(), 0);
        kivsim::DestroyHostWindow(m_window);
        kivsim::ResetMachine();
    }

    IDirect3DSurface9* Surface(int w, int h) {
        IDirect3DSurface9* s = nullptr;
        EXPECT_EQ(m_device->CreateOffscreenPlainSurface(w, h, D3DFMT_YV12, D3DPOOL_DEFAULT, &s, nullptr), S_OK);
        m_surfaces.push_back(s);
        return s;
    }
    // Writes a picture into a surface as the displays do: Y, then V, then U, at the pitch.
    static void Write(IDirect3DSurface9* s, const Picture& p) {
        D3DLOCKED_RECT locked{};
        ASSERT_EQ(s->LockRect(&locked, nullptr, D3DLOCK_DONOTWAIT), S_OK);
        auto* dst = static_cast<uint8_t*>(locked.pBits);
        const size_t pitch = static_cast<size_t>(locked.Pitch);
        for (int r = 0; r < p.h; ++r) std::memcpy(dst + r * pitch, &p.y[static_cast<size_t>(r) * p.w], p.w);
        uint8_t* dv = dst + pitch * p.h;
        uint8_t* du = dv + pitch * p.h / 4;
        for (int r = 0; r < p.h / 2; ++r) {
            std::memcpy(dv + r * pitch / 2, &p.v[static_cast<size_t>(r) * (p.w / 2)], p.w / 2);
            std::memcpy(du + r * pitch / 2, &p.u[static_cast<size_t>(r) * (p.w / 2)], p.w / 2);
        }
        ASSERT_EQ(s->UnlockRect(), S_OK);
    }
    void Present() { ASSERT_EQ(m_device->Present(nullptr, nullptr, nullptr, nullptr), S_OK); }
    // How many pixels of the window differ from the reference (0: the same picture).
    int Differences(const EagerTarget& expected) const {
        auto front = kivsim::GetFrontBuffer(m_window);
        if (!front || front->width != kClientW || front->height != kClientH) return -1;
        int wrong = 0;
        for (size_t i = 0; i < expected.argb.size(); ++i) wrong += front->pixels[i] != expected.argb[i];
        return wrong;
    }

    HWND m_window = nullptr;
    IDirect3D9* m_d3d = nullptr;
    IDirect3DDevice9* m_device = nullptr;
    IDirect3DSurface9* m_back = nullptr;
    std::vector<IDirect3DSurface9*> m_surfaces;
};

TEST_F(D3D9Test, ReadBackIsThePictureDrawnAtOnce) {
    struct Case {
        const char* name;
        int w, h;
        RECT source, dest;
        bool linear;
        uint32_t clear;
    } cases[] = {
        {"letterboxed, bars above and below", 160, 90, {0, 0, 160, 90}, {0, 30, 320, 210}, true, 0xFF000000},
        {"bars left and right", 100, 100, {0, 0, 100, 100}, {40, 0, 280, 240}, true, 0xFF102030},
        {"whole target, nearest", 64, 48, {0, 0, 64, 48}, {0, 0, 320, 240}, false, 0xFF000000},
        {"part of the source, shrunk", 640, 480, {100, 40, 500, 440}, {10, 20, 110, 120}, true, 0xFFFFFFFF},
        {"odd destination", 64, 64, {0, 0, 64, 64}, {3, 5, 302, 238}, true, 0xFF000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IDirect3DSurface9* s = Surface(c.w, c.h);
        const Picture picture(c.w, c.h, 1);
        Write(s, picture);
        EagerTarget expected;
        expected.Clear(c.clear);
        expected.Stretch(picture, c.source, c.dest, c.linear);
        ASSERT_EQ(m_device->Clear(0, nullptr, D3DCLEAR_TARGET, c.clear, 1.0f, 0), S_OK);
        ASSERT_EQ(m_device->StretchRect(s, &c.source, m_back, &c.dest, c.linear ? D3DTEXF_LINEAR : D3DTEXF_NONE), S_OK);
        Present();
        EXPECT_EQ(Differences(expected), 0);
        // Drawn again unchanged, read again: the same.
        Write(s, picture);
        ASSERT_EQ(m_device->Clear(0, nullptr, D3DCLEAR_TARGET, c.clear, 1.0f, 0), S_OK);
        ASSERT_EQ(m_device->StretchRect(s, &c.source, m_back, &c.dest, c.linear ? D3DTEXF_LINEAR : D3DTEXF_NONE), S_OK);
        Present();
        EXPECT_EQ(Differences(expected), 0);
    }
}

// What was presented stays on the window while the surface takes the next picture, and a present
// without new drawing shows the back buffer as it was.
TEST_F(D3D9Test, APresentedPictureOutlivesTheNextWrite) {
    IDirect3DSurface9* s = Surface(160, 120);
    const RECT all{0, 0, 160, 120}, dest{0, 0, 320, 240};
    const Picture a(160, 120, 1), b(160, 120, 2);
    EagerTarget showsA, showsB;
    showsA.Stretch(a, all, dest, true);
    showsB.Stretch(b, all, dest, true);
    ASSERT_NE(showsA.argb, showsB.argb);

    auto draw = [&] {
        ASSERT_EQ(m_device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), S_OK);
        ASSERT_EQ(m_device->StretchRect(s, nullptr, m_back, nullptr, D3DTEXF_LINEAR), S_OK);
    };
    Write(s, a);
    draw();
    Present();
    Write(s, b);
    EXPECT_EQ(Differences(showsA), 0) << "written, not drawn";
    Present();
    EXPECT_EQ(Differences(showsA), 0) << "presented again without drawing";
    draw();
    Present();
    EXPECT_EQ(Differences(showsB), 0);
    // Unread presents in between: A, B, then A again, read only at the end.
    for (const Picture* p : {&a, &b, &a}) {
        Write(s, *p);
        draw();
        Present();
    }
    EXPECT_EQ(Differences(showsA), 0);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).presents, 6);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).pictures, 5) << "the present without drawing showed nothing new";
}

// Without clears the drawings pile up on the back buffer, also past the number the device keeps
// pending; a lock of the back buffer gives those pixels and its writes are presented.
TEST_F(D3D9Test, DrawingsWithoutClearAndBackBufferLock) {
    IDirect3DSurface9* s = Surface(64, 64);
    EagerTarget expected;
    for (int i = 0; i < 12; ++i) {
        const Picture p(64, 64, i);
        Write(s, p);
        const RECT d{i * 20, i * 10, i * 20 + 80, i * 10 + 60};
        expected.Stretch(p, RECT{0, 0, 64, 64}, d, i % 2 == 0);
        ASSERT_EQ(m_device->StretchRect(s, nullptr, m_back, &d, i % 2 == 0 ? D3DTEXF_LINEAR : D3DTEXF_POINT), S_OK);
        if (i % 5 == 4) Present();
    }
    Present();
    EXPECT_EQ(Differences(expected), 0);

    D3DLOCKED_RECT locked{};
    ASSERT_EQ(m_back->LockRect(&locked, nullptr, 0), S_OK);
    ASSERT_EQ(locked.Pitch, kClientW * 4);
    auto* pixels = static_cast<uint32_t*>(locked.pBits);
    EXPECT_EQ(std::memcmp(pixels, expected.argb.data(), expected.argb.size() * 4), 0);
    EXPECT_EQ(m_device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_INVALIDCALL) << "back buffer locked";
    pixels[5] = expected.argb[5] = 0xFF123456;
    ASSERT_EQ(m_back->UnlockRect(), S_OK);
    Present();
    EXPECT_EQ(Differences(expected), 0);
}

// The simulated machine's reset forgets the window's front buffer; a device made before it
// presents into a fresh one.
TEST_F(D3D9Test, PresentAfterAResetStartsAFreshWindowRecord) {
    IDirect3DSurface9* s = Surface(64, 48);
    Write(s, Picture(64, 48, 3));
    ASSERT_EQ(m_device->StretchRect(s, nullptr, m_back, nullptr, D3DTEXF_LINEAR), S_OK);
    Present();
    ASSERT_TRUE(kivsim::GetFrontBuffer(m_window));
    kivsim::ResetDisplay();
    EXPECT_FALSE(kivsim::GetFrontBuffer(m_window));
    Present();
    EXPECT_TRUE(kivsim::GetFrontBuffer(m_window));
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).presents, 1);
}

}  // namespace
