// The screen of an X display: its root window's pixels (through shared memory when the server
// offers it), its RandR monitors as displays and the XFixes cursor. XCB reports errors as
// values, so nothing here goes through a process-wide error handler.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Screen.h"

namespace kivsim {

namespace {

// XCB allocates its replies with malloc, so they must go back through free. The default deleter of
// unique_ptr would call delete on them instead.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// One connection serves every call, and m_mutex keeps the shared segment and the remembered cursor
// shape from being used by two threads at once. Cursor must run before Shape, because Shape only
// hands out the picture that the latest Cursor call stored.
class X11Screen : public ScreenBackEnd {
public:
    // An empty name is passed as null, which makes XCB take the display from the DISPLAY
    // environment variable. A failed xcb_connect still returns an object that has to be
    // disconnected, hence the call on the error path.
    static std::shared_ptr<X11Screen> Connect(const std::string& displayName) {
        int screenNumber = 0;
        xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
        if (!connection || xcb_connection_has_error(connection)) {
            if (connection) xcb_disconnect(connection);
            return nullptr;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
        // Steps to the screen that the display name selected: a name ending in ".1" gives
        // screenNumber 1 and so one step. Running out of roots leaves it.rem at 0 and ends in
        // null.
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(connection);
            return nullptr;
        }
        // The constructor is private, so make_shared cannot reach it. From here the object owns
        // the connection and closes it in its destructor.
        return std::shared_ptr<X11Screen>(new X11Screen(connection, it.data));
    }

    ~X11Screen() override {
        // Must come before the disconnect, since the detach request still travels over the
        // connection.
        DetachShm();
        xcb_disconnect(m_connection);
    }

    std::vector<Display> Displays() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Display> displays;
        if (m_hasRandr) {
            xcb_randr_get_monitors_cookie_t cookie = xcb_randr_get_monitors(m_connection, m_root, 1);
            Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(m_connection, cookie, nullptr));
            if (reply) {
                // The primary monitor first, so index 0 is the primary display as on the desktop.
                for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const Display d(it.data->x, it.data->y, it.data->width, it.data->height);
                    if (it.data->primary) displays.insert(displays.begin(), d);
                    else displays.push_back(d);
                }
            }
        }
        // Without RandR monitors, or when the request fails or lists none, the whole root window
        // counts as one display, so the list is never empty.
        if (displays.empty()) displays.emplace_back(0, 0, m_width, m_height);
        return displays;
    }

    bool ReadPixels(int x, int y, int width, int height, uint8_t* dest, int destStride) override {
        if (width <= 0 || height <= 0) return true;
        // Black where the request lies outside the root window, as GDI reads outside the screen.
        for (int row = 0; row < height; ++row) {
            auto* out = reinterpret_cast<uint32_t*>(dest + static_cast<std::ptrdiff_t>(row) * destStride);
            std::fill(out, out + width, 0xFF000000u);
        }
        // Clips the request to the root window. With x = -10, width = 100 and a root 1280 wide, x0
        // is 0, x1 is 90 and w is 90; the copy below then starts x0 - x = 10 pixels into each row,
        // leaving the first 10 black.
        const int x0 = std::max(x, 0), y0 = std::max(y, 0);
        const int x1 = std::min(x + width, static_cast<int>(m_width)), y1 = std::min(y + height, static_cast<int>(m_height));
        if (x0 >= x1 || y0 >= y1) return true;
        const int w = x1 - x0, h = y1 - y0;

        // Held until the copy is done, because pixels may point into the shared segment, which the
        // next read overwrites.
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint8_t* pixels = nullptr;
        // Declared outside the branch so that the reply outlives it: pixels points into this
        // memory during the copy.
        Reply<xcb_get_image_reply_t> plain;
        if (ShmImageLocked(x0, y0, w, h)) {
            pixels = static_cast<const uint8_t*>(m_shmAddress);
        } else {
            xcb_get_image_cookie_t cookie = xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root,
                                                          static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                                                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u);
            xcb_generic_error_t* error = nullptr;
            plain.reset(xcb_get_image_reply(m_connection, cookie, &error));
            std::free(error);
            // A root window with fewer than 4 bytes per pixel returns less data than w * h * 4,
            // and the read fails here rather than running past the reply. The destination has
            // already been filled with black.
            if (!plain || xcb_get_image_data_length(plain.get()) < w * h * 4) return false;
            pixels = xcb_get_image_data(plain.get());
        }
        for (int row = 0; row < h; ++row) {
            const auto* in = reinterpret_cast<const uint32_t*>(pixels + static_cast<std::size_t>(row) * w * 4);
            auto* out = reinterpret_cast<uint32_t*>(dest + static_cast<std::ptrdiff_t>(row + y0 - y) * destStride) + (x0 - x);
            for (int col = 0; col < w; ++col) out[col] = in[col] | 0xFF000000u;  // depth 24: the pad byte is no alpha
        }
        return true;
    }

    bool Cursor(CursorState* state) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_hasXfixes) return false;
        Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
            xcb_xfixes_get_cursor_image_reply(m_connection, xcb_xfixes_get_cursor_image(m_connection), nullptr));
        if (!reply) return false;
        state->showing = true;
        state->x = reply->x;
        state->y = reply->y;
        // The serial changes with the shape; shape ids must be positive.
        state->shapeId = static_cast<int>(reply->cursor_serial & 0x3FFFFFFF) + 1;
        m_lastShapeId = state->shapeId;
        // Position, id and picture come from the same reply, so the stored shape always matches
        // the id just returned.
        m_lastShape = ShapeOf(*reply);
        return true;
    }

    bool Shape(int shapeId, CursorShape* shape) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An id from before the latest Cursor call fails, as only one shape is kept. A width of 0
        // means no usable picture has been stored.
        if (shapeId != m_lastShapeId || m_lastShape.width <= 0) return false;
        *shape = m_lastShape;
        return true;
    }

private:
    X11Screen(xcb_connection_t* connection, xcb_screen_t* screen)
        : m_connection(connection), m_root(screen->root), m_width(screen->width_in_pixels),
          m_height(screen->height_in_pixels) {
        // Shared memory is used only from depth 24 up, since ReadPixels takes its contents as
        // 32-bit pixels.
        m_hasShm = Present(&xcb_shm_id) && screen->root_depth >= 24;
        m_hasRandr = Present(&xcb_randr_id);
        if (Present(&xcb_xfixes_id)) {
            // XFixes answers only clients that said which version they speak.
            Reply<xcb_xfixes_query_version_reply_t> version(
                xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 4, 0), nullptr));
            m_hasXfixes = version != nullptr;
        }
        if (m_hasRandr) {
            Reply<xcb_randr_query_version_reply_t> version(
                xcb_randr_query_version_reply(m_connection, xcb_randr_query_version(m_connection, 1, 5), nullptr));
            // The monitor list that Displays asks for arrived with RandR 1.5, so a server
            // answering 1.4 falls back to the single root-sized display.
            m_hasRandr = version && (version->major_version > 1 || version->minor_version >= 5);
        }
    }

    bool Present(xcb_extension_t* extension) {
        // XCB caches this record and keeps ownership of it, so unlike the replies it must not be
        // freed.
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_connection, extension);
        return data && data->present;
    }

    // The window's pixels into the shared segment (grown as needed); false when shared memory
    // cannot be used, and then plain requests serve every later read.
    bool ShmImageLocked(int x, int y, int w, int h) {
        // The caller holds m_mutex and keeps it while reading m_shmAddress.
        if (!m_hasShm) return false;
        const std::size_t size = static_cast<std::size_t>(w) * h * 4;
        // The segment only grows: a 1280 × 720 read needs 3,686,400 bytes, and smaller reads
        // afterwards reuse it.
        if (size > m_shmSize && !AttachShm(size)) {
            m_hasShm = false;
            return false;
        }
        xcb_shm_get_image_cookie_t cookie =
            xcb_shm_get_image(m_connection, m_root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                              static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              m_shmSegment, 0);
        xcb_generic_error_t* error = nullptr;
        // Waiting for the reply is what makes the segment readable, as the server answers after it
        // has written the pixels.
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(m_connection, cookie, &error));
        std::free(error);
        if (!reply || reply->size < size) {
            DetachShm();
            m_hasShm = false;
            return false;
        }
        return true;
    }

    bool AttachShm(std::size_t size) {
        DetachShm();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* address = shmat(id, nullptr, 0);
        // shmat reports failure as -1 cast to a pointer, not as null.
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(m_connection);
        // The checked request waits for the server's verdict, so the server has attached, or
        // refused, before the id is removed on the next line. Removing it sooner could make the
        // server's attach fail.
        xcb_generic_error_t* error = xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, segment, id, 0));
        shmctl(id, IPC_RMID, nullptr);  // gone once both sides have detached
        if (error) {
            std::free(error);
            shmdt(address);
            return false;
        }
        // The fields are set only once both sides are attached, so after a failure DetachShm finds
        // nothing to undo.
        m_shmSegment = segment;
        m_shmAddress = address;
        m_shmSize = size;
        return true;
    }

    void DetachShm() {
        // A null address means nothing is attached, which makes repeated calls harmless.
        if (!m_shmAddress) return;
        xcb_shm_detach(m_connection, m_shmSegment);
        // XCB buffers requests; without the flush the server could keep its mapping, and so the
        // memory, for an unknown time.
        xcb_flush(m_connection);
        shmdt(m_shmAddress);
        m_shmAddress = nullptr;
        m_shmSize = 0;
    }

    // The XFixes picture (premultiplied ARGB) as a colour cursor with straight alpha.
    static CursorShape ShapeOf(xcb_xfixes_get_cursor_image_reply_t& reply) {
        CursorShape shape;
        shape.width = reply.width;
        shape.height = reply.height;
        shape.hotspotX = reply.xhot;
        shape.hotspotY = reply.yhot;
        const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(&reply);
        const int count = shape.width * shape.height;
        // An empty picture or too short a pixel array gives a shape of width 0, which Shape
        // reports as failure.
        if (count <= 0 || xcb_xfixes_get_cursor_image_cursor_image_length(&reply) < count) return CursorShape();
        shape.color.resize(count);
        // Mask value 0 marks a covered pixel; transparency is carried by the alpha in color.
        shape.mask.assign(count, 0);
        for (int i = 0; i < count; ++i) {
            const uint32_t p = argb[i];
            const uint32_t a = p >> 24;
            // Divides the alpha back out: c = 64 at a = 128 gives 64 * 255 / 128 = 127. Alpha 0
            // yields 0 to avoid dividing by zero, and the cap at 255 keeps a channel larger than
            // its alpha from spilling into the next one.
            auto straight = [a](uint32_t c) { return a ? std::min<uint32_t>(255, c * 255 / a) : 0; };
            shape.color[i] = (a << 24) | (straight((p >> 16) & 0xFF) << 16) | (straight((p >> 8) & 0xFF) << 8) |
                             straight(p & 0xFF);
        }
        return shape;
    }

    xcb_connection_t* const m_connection;
    const xcb_window_t m_root;
    // Size of the root window when the connection was made. Being const, it can be read without
    // the lock.
    const uint16_t m_width;
    const uint16_t m_height;
    std::mutex m_mutex;
    bool m_hasShm = false;
    bool m_hasRandr = false;
    bool m_hasXfixes = false;
    xcb_shm_seg_t m_shmSegment = 0;
    void* m_shmAddress = nullptr;
    std::size_t m_shmSize = 0;
    int m_lastShapeId = 0;
    CursorShape m_lastShape;
};

}  // namespace

std::shared_ptr<ScreenBackEnd> MakeX11ScreenBackEnd(const std::string& displayName) {
    return X11Screen::Connect(displayName);
}

}  // namespace kivsim
