#pragma once
// Where the host's own lines go while the log thread takes the process's
// output: straight into its pipe, each in one write and marked at its
// start, so the log thread keeps them whole even when a library or the C
// runtime has written part of a line of its own (the C runtime writes an
// unbuffered stream in pieces).
#include <string_view>

namespace qm {

inline constexpr char kOwnLineMark = '\x1e';
// `sink` gets the marked line with its line feed; none sends lines to
// standard output and standard error again.
void set_line_sink(void (*sink)(std::string_view marked_line));

}  // namespace qm
