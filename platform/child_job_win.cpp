#include "platform/detail/child_job.hpp"

#include <mutex>

namespace platform::detail {
namespace {

// Made on first use and never closed: the system closes the process's last
// handle when the process ends, and the job's limit then ends every child.
HANDLE host_job() {
  static std::once_flag once;
  static HANDLE job = nullptr;
  std::call_once(once, [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // A child's own children go in as well unless they ask to break away.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      CloseHandle(j);
      return;
    }
    SetHandleInformation(j, HANDLE_FLAG_INHERIT, 0);
    job = j;
  });
  return job;
}

}  // namespace

void join_child_job_and_resume(HANDLE process, HANDLE thread) {
  if (HANDLE j = host_job()) AssignProcessToJobObject(j, process);
  ResumeThread(thread);
}

}  // namespace platform::detail
