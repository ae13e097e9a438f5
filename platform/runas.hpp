#pragma once
// Starting this program a second time with administrator rights, through the
// system's elevation prompt, and waiting for it.
#include <chrono>
#include <functional>
#include <string>

namespace platform {

struct ElevatedRun {
  enum Kind { ended, declined, start_failed, no_process, timed_out, no_exit_code } kind = start_failed;
  int code = 0;         // the exit code when ended
  std::string message;  // the system's text when start_failed
};

// ShellExecuteExW "runas" on `exe` with `params`, hidden, then a wait of at
// most `limit` for the copy to end (it is left running when the wait ends
// first).
ElevatedRun run_elevated(const std::string& exe, const std::u16string& params, std::chrono::milliseconds limit);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in has no prompt: it answers what the test's function answers
// (start_failed "no elevation prompt here" without one).
void steer_run_elevated(std::function<ElevatedRun(const std::string& exe, const std::u16string& params)> f);
#endif

}  // namespace platform
