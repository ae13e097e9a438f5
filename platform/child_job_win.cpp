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

// The attribute list that names the job and the handles to inherit, each
// when there is one.
class Attributes {
 public:
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  Attributes() = default;
  ~Attributes() {
    if (made_) DeleteProcThreadAttributeList(list());
  }

  // False when the system refused the list or one of its entries.
  bool make(HANDLE job, const HANDLE* inherit, std::size_t count) {
    job_ = job;
    handles_.assign(inherit, inherit + count);
    const DWORD entries = (job_ ? 1 : 0) + (handles_.empty() ? 0 : 1);
    if (entries == 0) return true;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, entries, 0, &size);
    if (size == 0) return false;
    bytes_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), entries, 0, &size)) return false;
    made_ = true;
    // The list points at job_ and handles_, which live as long as it.
    if (job_ &&
        !UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr, nullptr))
      return false;
    if (!handles_.empty() && !UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return false;
    return true;
  }
  // None when the list is empty.
  LPPROC_THREAD_ATTRIBUTE_LIST attributes() { return made_ ? list() : nullptr; }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes_.data()); }
  std::vector<unsigned char> bytes_;
  HANDLE job_ = nullptr;
  std::vector<HANDLE> handles_;
  bool made_ = false;
};

BOOL create_with(Attributes& attrs, const wchar_t* app, wchar_t* line, BOOL inherit, DWORD flags, void* environment,
                 STARTUPINFOW& si, PROCESS_INFORMATION& pi) {
  if (!attrs.attributes())
    return CreateProcessW(app, line, nullptr, nullptr, inherit, flags, environment, nullptr, &si, &pi);
  STARTUPINFOEXW ex{};
  ex.StartupInfo = si;
  ex.StartupInfo.cb = sizeof ex;
  ex.lpAttributeList = attrs.attributes();
  return CreateProcessW(app, line, nullptr, nullptr, inherit, flags | EXTENDED_STARTUPINFO_PRESENT, environment,
                        nullptr, &ex.StartupInfo, &pi);
}

}  // namespace

BOOL create_child_in_job(const wchar_t* app, wchar_t* line, const HANDLE* inherit, std::size_t count, DWORD flags,
                         void* environment, STARTUPINFOW& si, PROCESS_INFORMATION& pi) {
  const BOOL inherits = count > 0 ? TRUE : FALSE;
  HANDLE job = host_job();
  if (job) {
    Attributes with_job;
    if (with_job.make(job, inherit, count) &&
        create_with(with_job, app, line, inherits, flags, environment, si, pi))
      return TRUE;
    // A job the host itself runs in may refuse a second one; the child is
    // then made as below (a program that does not start fails there again).
  }
  // Never the host's every inheritable handle: without the list of its own
  // handles the child is not made.
  Attributes handles_only;
  if (!handles_only.make(nullptr, inherit, count)) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Not made suspended: a child left outside the job by a host that ends
  // now still runs to its own end, where a suspended one would wait for
  // good.
  if (!create_with(handles_only, app, line, inherits, flags, environment, si, pi)) return FALSE;
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  return TRUE;
}

}  // namespace platform::detail
