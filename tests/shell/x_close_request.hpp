#pragma once
// What a window's close button does, for the tests that drive a real window under X.

#include <X11/Xlib.h>

namespace sorvel::test {

// The window manager's WM_DELETE_WINDOW request to `w`.
inline void request_close(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  XFlush(dpy);
}

}  // namespace sorvel::test
