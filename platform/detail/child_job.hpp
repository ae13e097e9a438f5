#pragma once
// The host's children (the system tools it runs and waits for) live in one
// job object of the process, which ends them when the host ends however it
// ends: a killed host leaves no tool running. Windows build only.
#include <windows.h>

namespace platform::detail {

// Creation flags to add to CreateProcessW for a child that joins the job:
// it starts suspended, so it cannot start children of its own first.
inline constexpr DWORD kChildJobFlags = CREATE_SUSPENDED;

// Puts a child made with kChildJobFlags into the host's job and lets it run.
// A child that cannot join (no job could be made) still runs: the caller's
// deadline still bounds it.
void join_child_job_and_resume(HANDLE process, HANDLE thread);

}  // namespace platform::detail
