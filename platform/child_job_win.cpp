#include "platform/detail/child_job.hpp"

#include <mutex>
#include <vector>

// Older mingw-w64 headers name it only for newer targets.
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000D  // ProcThreadAttributeJobList (13), an input value
#endif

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

// The attribute list that names the job, or none where the system has no
// such attribute (before Windows 10).
struct JobList {
  std::vector<unsigned char> bytes;
  HANDLE job = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes.data()); }

  bool make(HANDLE j) {
    job = j;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    bytes.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      bytes.clear();
      return false;
    }
    // The list points at `job`, which lives as long as the list.
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list());
      bytes.clear();
      return false;
    }
    return true;
  }
  ~JobList() {
    if (!bytes.empty()) DeleteProcThreadAttributeList(list());
  }
};

}  // namespace

BOOL create_child_in_job(const wchar_t* app, wchar_t* line, BOOL inherit_handles, DWORD flags, void* environment,
                         STARTUPINFOW& si, PROCESS_INFORMATION& pi) {
  HANDLE job = host_job();
  JobList listed;
  if (job && listed.make(job)) {
    STARTUPINFOEXW ex{};
    ex.StartupInfo = si;
    ex.StartupInfo.cb = sizeof ex;
    ex.lpAttributeList = listed.list();
    if (CreateProcessW(app, line, nullptr, nullptr, inherit_handles, flags | EXTENDED_STARTUPINFO_PRESENT,
                       environment, nullptr, &ex.StartupInfo, &pi))
      return TRUE;
    // A job the host itself runs in may refuse a second one; the child is
    // then made as below (a program that does not start fails there again).
  }
  // Not made suspended: a child left outside the job by a host that ends
  // now still runs to its own end, where a suspended one would wait for
  // good.
  if (!CreateProcessW(app, line, nullptr, nullptr, inherit_handles, flags, environment, nullptr, &si, &pi))
    return FALSE;
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  return TRUE;
}

}  // namespace platform::detail
