#include "base/detached_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

namespace qm {
namespace detail {
namespace {

struct Start {
  void (*run)(void*);
  void* arg;
};

extern "C" void* detached_main(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  try {
    s.run(s.arg);
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

}  // namespace

Result<void> start_detached_raw(void (*run)(void*), void (*drop)(void*), void* arg) {
  auto* s = new (std::nothrow) Start{run, arg};
  if (!s) {
    drop(arg);
    return fail("no memory for a new thread");
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
      pthread_t id;
      rc = pthread_create(&id, &attr, detached_main, s);
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete s;
    drop(arg);
    return fail(std::string("a thread could not start: ") + std::strerror(rc));
  }
  return ok();
}

}  // namespace detail

void join_elsewhere(std::thread t) {
  if (!t.joinable()) return;
  auto held = std::make_shared<std::thread>(std::move(t));
  auto r = start_detached([held] { held->join(); });
  // No helper: the wait happens here rather than a detach.
  if (!r && held->joinable()) held->join();
}

}  // namespace qm
