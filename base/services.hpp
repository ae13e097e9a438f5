#pragma once
// The long-running tasks a process starts (servers, watch loops) and ends in
// order when it stops, instead of leaving them to be abandoned with the
// workers: a task that holds a router mapping or a listening port gets its
// cancellation and the time to finish its clean-up.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"

namespace qm {

class ServiceSet {
 public:
  ServiceSet() = default;
  ServiceSet(const ServiceSet&) = delete;
  ServiceSet& operator=(const ServiceSet&) = delete;
  ~ServiceSet();

  // Starts `task` on `ex` (a strand) with a cancellation slot of its own. An
  // exception that escapes it is written to standard error.
  void start(std::string name, asio::any_io_executor ex, Task<void> task);

  // Cancels the services, the last started first, and waits for each up to
  // `each` before going on to the next; gives the names of those that did
  // not end in time (they are left to the workers' shutdown).
  Task<std::vector<std::string>> stop(std::chrono::milliseconds each);

  std::size_t running() const;

 private:
  struct Entry;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace qm
