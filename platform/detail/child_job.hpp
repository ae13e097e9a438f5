#pragma once
// The host's children (the system tools it runs and waits for) live in one
// job object of the process, which ends them when the host ends however it
// ends: a killed host leaves no tool running. Windows build only.
#include <windows.h>

#include <cstddef>

namespace platform::detail {

// CreateProcessW (same answer; `si` may be changed) with the child inside
// the host's job from its start: the system puts it there as it makes it,
// so a host ended at any moment of the call leaves no child outside the job,
// and none waits, suspended, for a host that is gone. Where the system
// cannot name a job at creation, the child joins right after it started;
// where no job could be made at all, it runs outside one, bounded by its
// caller's deadline.
//
// The child inherits exactly the `count` handles of `inherit` (each must be
// inheritable), its own pipes, and nothing else the host holds, whatever
// other thread makes an inheritable handle meanwhile; with none, it inherits
// nothing. Where the system cannot name the handles, the child is not made.
BOOL create_child_in_job(const wchar_t* app, wchar_t* line, const HANDLE* inherit, std::size_t count, DWORD flags,
                         void* environment, STARTUPINFOW& si, PROCESS_INFORMATION& pi);

}  // namespace platform::detail
