#pragma once
// Orderly ends on SIGTERM and SIGINT. The signal handler only writes a byte
// into a pipe; the work runs on the user-interface thread's event loop.
#include <functional>

namespace tw {

// Calls handler on the thread that calls this (which must run a Qt event
// loop) once per SIGTERM or SIGINT. Call after the Qt application exists.
bool OnTerminationSignal(std::function<void(int signal)> handler);

// With no DISPLAY, no WAYLAND_DISPLAY and no platform chosen, selects Qt's
// offscreen platform, so a windowed program runs on a headless machine. Call
// before the Qt application is made.
void UseOffscreenWithoutDisplay();

} // namespace tw
