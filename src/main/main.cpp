#include "src/main/main.hpp"

#include <chrono>
#include <cstdio>

#include "base/log.hpp"
#include "src/main/arg_split.hpp"
#include "src/main/log_choice.hpp"
#include "src/main/task.hpp"
#include "platform/system.hpp"
#include "src/public_mode/startup/core.hpp"

namespace main {

int main() {
  auto all = split_command_line(platform::command_line());
  std::vector<std::u16string> args(all.begin() + 1, all.end());
  if (wants_task_mode(args)) return run_task(args, real_task_deps());

  if (auto log = choose_log_file(real_log_env())) {
    if (start_capture(*log) == Capture::thread_failed) {
      qm::err_line("Vell: the log thread could not start");
      return 1;
    }
    qm::set_output_drain([] { drain_log(std::chrono::milliseconds(2000)); });
  }
  auto r = public_mode::main();
  if (!r) qm::err_line("Vell: " + r.error().text);
  // The last lines would otherwise die in the pipe with the process.
  drain_log(std::chrono::milliseconds(2000));
  return r ? 0 : 1;
}

}  // namespace main

int quillmere_process_entry() { return main::main(); }
