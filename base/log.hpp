#pragma once
// Every report is one whole line on standard output or standard error; the
// log thread stamps and stores it. Each line goes out in a single write so
// lines from different threads never interleave.
#include <string_view>

namespace qm {
void out_line(std::string_view text);  // standard output (start-up notices, sign-in)
void err_line(std::string_view text);  // standard error (everything else)
}  // namespace qm
