#include "tests/whole/host_run.hpp"

#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm_e2e {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char b[4096];
    while (auto n = fread(b, 1, sizeof b, p)) out.append(b, n);
    pclose(p);
  }
  return out;
}

std::string wall_clock() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  char b[32];
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return std::string(b) + "." + std::to_string(1000 + ms).substr(1);
}

bool Child::start(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env) {
  if (argv.empty()) return false;
  // The arguments and the environment are made before the fork: between
  // fork and exec only async-signal-safe calls are sound, and an allocation
  // there can wait forever on an allocator lock another thread held.
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    auto name = v.substr(0, v.find('=') + 1);
    bool overridden = false;
    for (auto& o : env) overridden = overridden || std::string_view(o).starts_with(name);
    if (!overridden) vars.emplace_back(v);
  }
  std::vector<char*> a, envp;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string log_path = log.string();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    setpgid(0, 0);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    execvpe(a[0], a.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  return true;
}

bool Child::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

bool Child::stop() {
  if (pid_ <= 0) return true;
  kill(-pid_, SIGINT);
  bool ended = false;
  for (int i = 0; i < 50; ++i) {
    if (!ended && waitpid(pid_, nullptr, WNOHANG) == pid_) ended = true;
    if (ended && kill(-pid_, 0) != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  bool all_gone = ended && kill(-pid_, 0) != 0;
  kill(-pid_, SIGKILL);
  if (!ended) waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return all_gone;
}

std::optional<int> Child::end_with(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, sig);
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  std::optional<int> out;
  for (;;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      out = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid_, SIGKILL);
  if (!out) waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return out;
}

bool Screen::start(const fs::path& dir, int width, int height) {
  const fs::path number = dir / "display";
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
  if (!xvfb.start({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 " + size + " -nolisten tcp 3>" + number.string()},
                  dir / "xvfb.log"))
    return false;
  if (!wait_until([&] { return !read_file(number).empty(); }, 10s)) return false;
  display = ":" + std::to_string(std::atoi(read_file(number).c_str()));
  setenv("DISPLAY", display.c_str(), 1);
  return true;
}

std::string wine_prefix(const std::string& suffix) {
  const char* base = std::getenv("QM_WINEPREFIX");
  return std::string(base && *base ? base : "/var/cache/quillmere-deps/wineprefix") + suffix;
}

void end_wine_server(const std::string& prefix) {
  std::system(("WINEPREFIX=" + prefix + " " + kWineServer + " -k >/dev/null 2>&1").c_str());
}

fs::path wine_profile(const std::string& prefix) {
  const passwd* me = getpwuid(getuid());
  return fs::path(prefix) / "drive_c" / "users" / (me ? me->pw_name : "root");
}

std::string processes_of_prefix(const std::string& prefix) {
  std::string found;
  const std::string want = "WINEPREFIX=" + prefix;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = read_file(e.path() / "environ");
    std::size_t at = 0;
    bool mine = false;
    while (at < env.size() && !mine) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      mine = env.compare(at, end - at, want) == 0;
      at = end + 1;
    }
    if (mine) found += pid + " " + read_file(e.path() / "comm");
  }
  return found;
}

bool install_openh264(const std::string& library, const fs::path& local_app_data) {
  std::error_code ec;
  fs::create_directories(local_app_data / "Quillmere", ec);
  fs::copy_file(library, local_app_data / "Quillmere" / "openh264-2.6.0-win64.dll",
                fs::copy_options::overwrite_existing, ec);
  return !ec;
}

namespace {
qm_test::TestSite::Options plain_http() {
  qm_test::TestSite::Options o;
  o.tls = false;
  return o;
}
}  // namespace

Website::Website(const fs::path& dir) : pages(std::make_unique<qm_test::TestSite>(plain_http())), ca(dir / "ca.pem") {
  site.on("/api/agent/enroll", qm_test::Reply::http(200,
                                                    json{{"token", std::string(64, 'a')},
                                                         {"computerId", "e2e-computer"},
                                                         {"apiToken", std::string(64, 'b')},
                                                         {"name", "End-to-end"}}
                                                        .dump(),
                                                    {{"Content-Type", "application/json"}}));
  std::ofstream(ca) << site.ca_pem();
}

std::vector<std::string> Website::host_env() {
  return {"VELL_PUBLIC_SITE=" + site.url("127.0.0.1"),
          "QUILLMERE_TEST_TRUST_ANCHOR=" + ca.string(), "QUILLMERE_TEST_NO_BROWSER=1", "QUILLMERE_TEST_NOT_ELEVATED=1",
          // Wine lists connections without their owners.
          "QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER=1"};
}

fs::path place_program(const fs::path& program, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "app", ec);
  auto placed = dir / "app" / program.filename();
  fs::create_hard_link(program, placed, ec);
  if (ec) fs::copy_file(program, placed, fs::copy_options::overwrite_existing, ec);
  return placed;
}

std::string host_log(const fs::path& dir) { return read_file(dir / "host.log") + read_file(dir / "app" / "quillmere.log"); }

std::string sign_in() {
  const std::string page = "http://127.0.0.1:18740";
  if (!wait_until([&] { return !run("curl -sf --max-time 2 " + page + "/").empty(); }, 120s, 500ms))
    return "the host's page did not come up";
  std::smatch m;
  std::string html = run("curl -sf --max-time 5 " + page + "/");
  static const std::regex key(R"re(name="k" value="([^"]*)")re");
  if (!std::regex_search(html, m, key)) return "no page key on the page: " + html.substr(0, 300);
  const std::string k = m[1].str();
  const std::string post = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Origin: " + page +
                           "' -H 'Sec-Fetch-Site: same-origin' --data-urlencode 'k=" + k + "' ";
  std::string r = run(post + "--data-urlencode 'email=person@example.test' --data-urlencode 'password=a-test-password' " +
                      page + "/enroll");
  if (r != "200") return "the sign-in answered " + r;
  // A new install asks the person before a viewer connects, in a window on
  // the host's screen; turned off on the page, as a person would.
  html = run("curl -sf --max-time 5 " + page + "/");
  if (html.find("Ask before a viewer connects: On") != std::string::npos) {
    r = run(post + page + "/ask");
    if (r != "200" && r != "303") return "turning off the question answered " + r;
  }
  return {};
}

}  // namespace qm_e2e
