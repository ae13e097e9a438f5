// Preloaded into a program (and under wine into every wine process, its
// server included), this steps the wall clock only: CLOCK_REALTIME,
// gettimeofday and time move by the number of seconds in the file named by
// $WALL_SHIFT_FILE, read again every 50 ms. The monotonic clocks and every
// timer stay as they are (libfaketime moves absolute monotonic timer
// deadlines too, which no real clock step does).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdatomic.h>
#include <sys/time.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/syscall.h>

static _Atomic long long g_shift = 0;
static _Atomic long long g_next = 0;

static long long mono_ns(void) {
  struct timespec t;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long shift_s(void) {
  long long now = mono_ns();
  if (now >= atomic_load(&g_next)) {
    atomic_store(&g_next, now + 50000000LL);
    const char* p = getenv("WALL_SHIFT_FILE");
    if (p) {
      int fd = open(p, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char b[64];
        ssize_t n = read(fd, b, sizeof b - 1);
        close(fd);
        if (n > 0) {
          b[n] = 0;
          atomic_store(&g_shift, strtoll(b, NULL, 10));
        }
      }
    }
  }
  return atomic_load(&g_shift);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int r = real(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_s();
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec t;
  int r = clock_gettime(CLOCK_REALTIME, &t);
  if (tv) {
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_nsec / 1000;
  }
  (void)tz;
  return r;
}

time_t time(time_t* out) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  if (out) *out = t.tv_sec;
  return t.tv_sec;
}
