// The glass-to-glass benchmark's screen: one window over the whole X screen
// that, every frame, paints the wall clock as a stamp and moves everything
// else. The stamp is the time in whole milliseconds as a 48-bit number: one
// row of 50 cells of 24x24 px at y = 24..47 from x = 0; cell 0 white, cells
// 1-48 the bits most significant first (white 1, black 0), cell 49 black.
// Below the stamp a grey field carries bars that move every frame and a band
// of fresh noise, so that every frame differs and costs the encoder work.
//
//   g2g_stamp [fps]        (60 when not given)
//
// It writes "ready" on standard output once the window is mapped and runs
// until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/time.h>
#include <ctime>

enum { CELL = 24, CELLS = 50, TOP = 24 };

static uint64_t now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

static unsigned long colour(Display* d, int screen, unsigned r, unsigned g, unsigned b) {
  XColor c;
  c.red = (unsigned short)(r * 257);
  c.green = (unsigned short)(g * 257);
  c.blue = (unsigned short)(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(d, DefaultColormap(d, screen), &c)) return BlackPixel(d, screen);
  return c.pixel;
}

int main(int argc, char** argv) {
  int fps = argc > 1 ? atoi(argv[1]) : 60;
  if (fps < 1 || fps > 240) fps = 60;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "g2g_stamp: no X display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d, screen);
  Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  XSync(d, False);
  GC gc = XCreateGC(d, win, 0, NULL);
  unsigned long white = WhitePixel(d, screen), black = BlackPixel(d, screen);
  unsigned long grey = colour(d, screen, 96, 96, 96), bar = colour(d, screen, 40, 160, 220);
  XImage* noise = XCreateImage(d, DefaultVisual(d, screen), (unsigned)DefaultDepth(d, screen), ZPixmap, 0, NULL,
                               (unsigned)w, 64, 32, 0);
  if (!noise) return 1;
  noise->data = static_cast<char*>(malloc((size_t)noise->bytes_per_line * 64));
  if (!noise->data) return 1;
  printf("ready\n");
  fflush(stdout);

  uint32_t seed = 12345;
  const long period_ns = 1000000000L / fps;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned frame = 0;; ++frame) {
    XSetForeground(d, gc, grey);
    XFillRectangle(d, win, gc, 0, TOP + CELL, (unsigned)w, (unsigned)(h - TOP - CELL));
    XSetForeground(d, gc, black);
    XFillRectangle(d, win, gc, 0, 0, (unsigned)w, TOP);
    XSetForeground(d, gc, bar);
    for (int i = 0; i < 4; ++i) {
      int x = (int)((frame * (unsigned)(7 + 5 * i) + (unsigned)(i * w / 4)) % (unsigned)w);
      XFillRectangle(d, win, gc, x, TOP + CELL + 16, 48, (unsigned)(h / 2));
    }
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        XPutPixel(noise, x, y, seed >> 8);
      }
    XPutImage(d, win, gc, noise, 0, 0, 0, h - 64, (unsigned)w, 64);
    // The stamp last, so it is never older than the rest of the frame.
    uint64_t t = now_ms() & 0xFFFFFFFFFFFFull;
    for (int i = 0; i < CELLS; ++i) {
      int on = i == 0 ? 1 : i == CELLS - 1 ? 0 : (int)((t >> (48 - i)) & 1u);
      XSetForeground(d, gc, on ? white : black);
      XFillRectangle(d, win, gc, i * CELL, TOP, CELL, CELL);
    }
    // Windows the host opens (its banner) must not cover the stamp.
    XRaiseWindow(d, win);
    XSync(d, False);
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
}
