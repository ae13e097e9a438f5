#pragma once
// Every report is one whole line on standard output or standard error; the
// log thread stamps and stores it. Each line goes out in a single write so
// lines from different threads never interleave.
#include <string_view>

namespace qm {
void out_line(std::string_view text);  // standard output (start-up notices, sign-in)
void err_line(std::string_view text);  // standard error (everything else)

// A process that ends itself (Ctrl-C, Quit) would leave its last lines in
// the log thread's pipe. The program's entry sets how to wait for them while
// a log thread takes the output; end_output waits (bounded) and is a no-op
// otherwise.
void set_output_drain(void (*drain)());
void end_output();
}  // namespace qm
