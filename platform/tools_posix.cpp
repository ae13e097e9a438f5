// Stand-in: schtasks.exe and reg.exe of "C:\Windows\System32" are played over
// an in-memory task store and Run key (see tools.hpp); any other program runs
// for real through posix_spawn with pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "platform/token.hpp"
#include "platform/tools.hpp"

namespace platform {
namespace {

constexpr const char* kSystem = "C:\\Windows\\System32";
constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::mutex g_mu;
FakeTools g_tools;

std::string lower(std::string s) { return qm::ascii_lower(s); }

std::optional<int> forced(const std::string& tool, const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  auto it = g_tools.forced_codes.find(tool + " " + args[0]);
  if (it == g_tools.forced_codes.end()) return std::nullopt;
  return it->second;
}

std::string read_task_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string b = ss.str();
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xFE) return {};
  std::u16string u;
  for (std::size_t i = 2; i + 1 < b.size(); i += 2)
    u += static_cast<char16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
  return qm::utf16_to_utf8(u);
}

ToolRun schtasks(const std::vector<std::string>& a) {
  ToolRun r{true, {}, {}, 0, {}};
  auto fail = [&](int code, std::string text) {
    r.code = code;
    r.err = std::move(text);
    return r;
  };
  if (auto c = forced("schtasks", a)) return fail(*c, "ERROR: forced by the test.\r\n");
  auto is = [&](std::size_t i, const char* w) { return i < a.size() && lower(a[i]) == lower(w); };
  if (a.size() == 6 && is(0, "/Create") && is(1, "/TN") && is(3, "/XML") && is(5, "/F")) {
    if (g_tools.create_needs_elevation && !token_elevated()) return fail(1, "ERROR: Access is denied.\r\n");
    std::string xml = read_task_file(a[4]);
    if (xml.empty()) return fail(1, "ERROR: The task XML is malformed.\r\n");
    g_tools.tasks[a[2]] = g_tools.store_instead.value_or(xml);
    r.out = "SUCCESS: The scheduled task \"" + a[2] + "\" has successfully been created.\r\n";
    return r;
  }
  if (a.size() == 4 && is(0, "/Query") && is(1, "/TN") && is(3, "/XML")) {
    auto it = g_tools.tasks.find(a[2]);
    if (it == g_tools.tasks.end()) return fail(1, "ERROR: The system cannot find the file specified.\r\n");
    r.out = it->second;
    return r;
  }
  if (a.size() == 4 && is(0, "/Query") && is(1, "/FO") && is(2, "CSV") && is(3, "/NH")) {
    for (auto& [name, xml] : g_tools.tasks) r.out += "\"\\" + name + "\",\"N/A\",\"Ready\"\r\n";
    return r;
  }
  if (a.size() == 4 && is(0, "/Delete") && is(1, "/TN") && is(3, "/F")) {
    if (g_tools.tasks.erase(a[2]) == 0) return fail(1, "ERROR: The system cannot find the file specified.\r\n");
    r.out = "SUCCESS: The scheduled task \"" + a[2] + "\" was successfully deleted.\r\n";
    return r;
  }
  return fail(1, "ERROR: Invalid syntax.\r\n");
}

ToolRun reg(const std::vector<std::string>& a) {
  ToolRun r{true, {}, {}, 0, {}};
  auto fail = [&](int code, std::string text) {
    r.code = code;
    r.err = std::move(text);
    return r;
  };
  if (auto c = forced("reg", a)) return fail(*c, "ERROR: forced by the test.\r\n");
  auto& run = g_tools.run;
  auto find = [&](const std::string& name) {
    return std::find_if(run.begin(), run.end(), [&](auto& v) { return lower(v.name) == lower(name); });
  };
  if (a.size() == 2 && lower(a[0]) == "query" && a[1] == kRunKey) {
    r.out = "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n";
    for (auto& v : run) r.out += "    " + v.name + "    " + v.type + "    " + v.data + "\r\n";
    r.out += "\r\n";
    return r;
  }
  if (a.size() == 5 && lower(a[0]) == "delete" && a[1] == kRunKey && a[2] == "/v" && a[4] == "/f") {
    auto it = find(a[3]);
    if (it == run.end()) return fail(1, "ERROR: The system was unable to find the specified registry key or value.\r\n");
    run.erase(it);
    r.out = "The operation completed successfully.\r\n";
    return r;
  }
  if (a.size() == 9 && lower(a[0]) == "add" && a[1] == kRunKey && a[2] == "/v" && a[4] == "/t" && a[6] == "/d" &&
      a[8] == "/f") {
    auto it = find(a[3]);
    if (it != run.end()) run.erase(it);
    run.push_back({a[3], a[5], a[7]});
    r.out = "The operation completed successfully.\r\n";
    return r;
  }
  return fail(1, "ERROR: Invalid syntax.\r\n");
}

ToolRun spawn_real(const std::string& exe, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit) {
  ToolRun r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.message = std::strerror(errno);
    return r;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    r.message = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    r.message = std::strerror(rc);
    return r;
  }
  r.started = true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  bool late = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        if (sinks[k]->size() < (16u << 20)) sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (late) {
    kill(pid, SIGKILL);
    r.message = "the tool did not finish in time";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = !late && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = qm::utf16_to_utf8(qm::utf8_to_utf16(r.out));
  r.err = qm::utf16_to_utf8(qm::utf8_to_utf16(r.err));
  return r;
}

}  // namespace

std::optional<std::string> system_folder() { return std::string(kSystem); }
std::optional<std::string> windows_folder() { return std::string("C:\\Windows"); }

ToolRun run_program(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(g_mu);
    std::string base = std::string(kSystem) + "\\";
    if (exe == base + "schtasks.exe" || exe == base + "reg.exe") {
      std::vector<std::string> call{exe.substr(base.size())};
      call.insert(call.end(), args.begin(), args.end());
      g_tools.calls.push_back(call);
      return exe.ends_with("schtasks.exe") ? schtasks(args) : reg(args);
    }
  }
  return spawn_real(exe, args, env, limit);
}

std::optional<std::string> start_program(const std::string& exe) {
  pid_t pid = 0;
  std::string e = exe;
  char* argv[] = {e.data(), nullptr};
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

#ifdef QM_TEST_HOOKS
FakeToolsAccess fake_tools() { return FakeToolsAccess{std::unique_lock(g_mu), &g_tools}; }
void reset_fake_tools() {
  std::lock_guard lk(g_mu);
  g_tools = FakeTools{};
}
#endif

}  // namespace platform
