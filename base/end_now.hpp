#pragma once
// The host ends itself on Ctrl-C, Quit and after starting an update without
// running destructors (other threads may still hold what they would free).
// The sanitizer build still checks for leaks there, as a normal end would.

namespace qm {

// Writes what is still in the output buffers, waits for the log thread's
// pipe (bounded) and ends the process with `code`; in a sanitizer build a
// leak found first makes the code 23, LeakSanitizer's own.
[[noreturn]] void end_now(int code);

}  // namespace qm
