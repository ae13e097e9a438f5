#pragma once
// coturn on the test network's first address with long-term credentials,
// and the firewall that leaves only relayed paths between the namespace's
// addresses (Linux only; the caller is in its own network namespace).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qm_test {

inline constexpr const char* kRelay = "198.18.0.1";
inline constexpr const char* kRelayUser = "quill";
inline constexpr const char* kRelayPassword = "mere-relay";

inline bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

// Empty when coturn and nftables are there, else why not (a test skips).
inline std::string relay_tools_missing() {
  if (!run_command("command -v turnserver >/dev/null 2>&1")) return "coturn is not installed";
  if (!run_command("command -v nft >/dev/null 2>&1")) return "nftables is not installed";
  return {};
}

// Relayed ports sit below Linux's ephemeral range, so the firewall can tell
// relayed traffic from a direct path. It drops on the way in, as a blocked
// path does, so no sender sees an error for it. TCP on loopback (the test
// website, the page) stays open.
inline constexpr const char* kDirectPathsBlocked = R"(table inet qmrelay {
  chain in {
    type filter hook input priority 0; policy accept;
    ip saddr 127.0.0.0/8 ip daddr 127.0.0.0/8 meta l4proto tcp accept
    udp dport 3478 accept
    udp sport 3478 accept
    tcp dport 3478 accept
    tcp sport 3478 accept
    udp sport 20000-20100 udp dport 20000-20100 accept
    meta l4proto { udp, tcp } drop
  }
}
)";

// Empty when the rules are in place, else why not (a test skips).
inline std::string block_direct_paths(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto rules = dir / "rules.nft";
  std::FILE* f = std::fopen(rules.c_str(), "w");
  if (!f) return "cannot write " + rules.string();
  std::fputs(kDirectPathsBlocked, f);
  std::fclose(f);
  if (!run_command("nft -f " + rules.string())) return "nftables cannot filter in this namespace";
  return {};
}

class Coturn {
 public:
  Coturn() = default;
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // Empty once the relay listens, else why not.
  std::string start(const std::filesystem::path& dir) {
    log_ = dir / "turnserver.log";
    // Made before the fork: the child may only make async-signal-safe calls.
    const std::string pidfile = "--pidfile=" + (dir / "turn.pid").string();
    const std::string user = std::string("--user=") + kRelayUser + ":" + kRelayPassword;
    const std::string log_path = log_.string();
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      setsid();
      // To stdout, so the log lands in one file of a known name.
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
      execlp("turnserver", "turnserver", "-n", "--listening-ip=198.18.0.1", "--relay-ip=198.18.0.1",
             "--listening-port=3478", "--lt-cred-mech", user.c_str(), "--realm=relay.test", "--no-cli", "--no-tls",
             "--no-dtls", "--min-port=20000", "--max-port=20100", "--simple-log", "--log-file=stdout", "-v",
             pidfile.c_str(), "--no-stun-backward-compatibility", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (run_command("ss -lun 2>/dev/null | grep -q '198.18.0.1:3478'")) return {};
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "the relay did not start";
      }
      usleep(50'000);
    }
    return "the relay did not start in time";
  }

  std::string log_tail() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 12000 ? text.substr(text.size() - 12000) : text;
  }

  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace qm_test
