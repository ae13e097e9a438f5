#pragma once
// The anonymous pipe that carries standard output and standard error to the
// log thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

#ifdef _WIN32
using PipeEnd = void*;  // a HANDLE
#else
using PipeEnd = int;
#endif

struct Pipe {
  PipeEnd read;
  PipeEnd write;
};
// Neither end is inherited by child processes; the system's buffer size.
std::optional<Pipe> make_pipe();

// Points standard output and standard error at `write_end` for the rest of the
// process's life: the system's handles and the C runtime's descriptors 1 and
// 2, so stdio, iostreams and direct handle writes all land in the pipe.
void redirect_std(PipeEnd write_end);

enum class ReadStatus { data, end, error };
struct PipeRead {
  ReadStatus status;
  std::size_t n = 0;
};
PipeRead read_pipe(PipeEnd r, std::span<std::uint8_t> buf);
bool write_pipe(PipeEnd w, std::span<const std::uint8_t> bytes);
// Bytes waiting in the pipe (0 when unknown).
std::size_t pipe_waiting(PipeEnd r);
void close_pipe_end(PipeEnd e);

}  // namespace platform
