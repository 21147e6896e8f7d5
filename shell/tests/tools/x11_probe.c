// Test helper: finds a top-level window by title and reports on it or closes
// it the way a window manager does (WM_DELETE_WINDOW).
//
//   x11_probe wait TITLE SECONDS   print the window id once one is mapped
//   x11_probe info ID              title, size, minimum size, WM_CLASS
//   x11_probe close ID             send WM_DELETE_WINDOW
//   x11_probe count TITLE          number of mapped windows with that title

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The caller owns the result and must XFree it. The UTF-8 _NET_WM_NAME is read first, up to 1024
// 32-bit units. The legacy WM_NAME is fetched only when that read fails or returns no data. NULL
// means neither property could be read.
static char* window_title(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL) {
    return (char*)data;
  }
  char* name = NULL;
  if (XFetchName(display, window, &name) && name != NULL) return name;
  return NULL;
}

// Only IsViewable counts, so a window whose ancestor is unmapped is not counted. A window that
// vanished makes the attributes request fail and counts as not mapped.
static int is_mapped(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Only direct children of the root window are examined; deeper windows are never matched. The
// return value is the number of matches.
static int find(Display* display, const char* title, Window* found) {
  Window root_return, parent;
  Window* children = NULL;
  unsigned int count = 0;
  int hits = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    char* name = window_title(display, children[i]);
    if (name != NULL && strcmp(name, title) == 0 && is_mapped(display, children[i])) {
      // XQueryTree lists children bottom to top, so the stored window is the lowest matching one
      // in stacking order.
      if (found != NULL && hits == 0) *found = children[i];
      ++hits;
    }
    if (name != NULL) XFree(name);
  }
  if (children != NULL) XFree(children);
  return hits;
}

// Windows come and go while we look; a vanished one is simply skipped.
static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  // Returning instead of using Xlib's default handler keeps a BadWindow error from terminating the
  // probe.
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: x11_probe wait|info|close|count ARG [SECONDS]\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x11_probe: cannot open display\n");
    return 2;
  }
  // This is installed before any window request, because a window can be destroyed between
  // XQueryTree and the property reads made for it.
  XSetErrorHandler(ignore_errors);
  const char* command = argv[1];
  if (strcmp(command, "wait") == 0) {
    // SECONDS defaults to 10. Unparsable text gives 0, which allows one search and then exit
    // status 1.
    double seconds = argc > 3 ? atof(argv[3]) : 10.0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      Window window = 0;
      if (find(display, argv[2], &window) > 0) {
        printf("%lu\n", (unsigned long)window);
        return 0;
      }
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond difference may be negative and borrows from the seconds term. For example,
      // a start at 5.9 s and a now of 7.1 s give 2 + (-0.8) = 1.2 s. The loop polls every 20 ms;
      // status 1 means no mapped window appeared in time.
      if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 > seconds) return 1;
      usleep(20000);
    }
  }
  if (strcmp(command, "count") == 0) {
    printf("%d\n", find(display, argv[2], NULL));
    return 0;
  }
  // info and close take the decimal id that wait prints. Text that is not a number yields window
  // 0.
  Window window = (Window)strtoul(argv[2], NULL, 10);
  if (strcmp(command, "info") == 0) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return 1;
    char* title = window_title(display, window);
    XSizeHints hints;
    long supplied = 0;
    memset(&hints, 0, sizeof hints);
    // hints is zeroed first, so a missing WM_NORMAL_HINTS leaves flags at 0 and both minimum sizes
    // print as -1.
    XGetWMNormalHints(display, window, &hints, &supplied);
    XClassHint class_hint = {NULL, NULL};
    XGetClassHint(display, window, &class_hint);
    // position_hint is 1 when either the user-specified or the program-specified position flag is
    // set.
    printf("title=%s\nwidth=%d\nheight=%d\nmin_width=%d\nmin_height=%d\nposition_hint=%d\nres_name=%s\nres_class=%s\n",
           title ? title : "", attributes.width, attributes.height, (hints.flags & PMinSize) ? hints.min_width : -1,
           (hints.flags & PMinSize) ? hints.min_height : -1, (hints.flags & (USPosition | PPosition)) ? 1 : 0,
           class_hint.res_name ? class_hint.res_name : "", class_hint.res_class ? class_hint.res_class : "");
    return 0;
  }
  if (strcmp(command, "close") == 0) {
    XEvent event;
    memset(&event, 0, sizeof event);
    // The event follows the ICCCM close protocol: a WM_PROTOCOLS ClientMessage in format 32,
    // carrying WM_DELETE_WINDOW and a timestamp. With an empty event mask, XSendEvent delivers it
    // to the client that created the window.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // The process returns without XCloseDisplay, so without this flush the buffered request would
    // never reach the server.
    XFlush(display);
    return 0;
  }
  fprintf(stderr, "x11_probe: unknown command %s\n", command);
  return 2;
}
