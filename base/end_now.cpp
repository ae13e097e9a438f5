#include "base/end_now.hpp"

#include <cstdlib>

#include "base/log.hpp"

#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
#include <sanitizer/lsan_interface.h>
#define QM_LEAK_CHECK 1
#endif

namespace qm {

void end_now(int code) {
#ifdef QM_LEAK_CHECK
  // Recoverable, so the report is followed by the log's drain instead of
  // ending the process in the middle of its lines.
  if (__lsan_do_recoverable_leak_check() != 0) code = 23;
#endif
  end_output();
  std::_Exit(code);
}

}  // namespace qm
