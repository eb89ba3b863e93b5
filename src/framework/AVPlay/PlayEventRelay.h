// The user pointer a live pipeline gives its pull source (and through it the connection). A
// connection keeps the (function, user pointer) pair it was made with and may deliver an event
// after its pipeline is gone, so the pointer is a token of this registry instead of the
// pipeline's address: a token whose owner has left delivers nothing.
#pragma once

#include <functional>

class CPlayEventRelay {
public:
    // A new token (never reused) that delivers to `fn`.
    static void* Register(std::function<void(int)> fn);
    // Forgets the token; returns once no delivery to it runs on another thread.
    static void Unregister(void* token);
    // The event callback handed out with the token.
    static void Deliver(int event, void* token);
};
