#include "tests/support/spawn.hpp"

#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <cwctype>

#include "base/text.hpp"
#include "platform/cmdline.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
extern char** environ;
#endif

#ifdef _WIN32
struct Child::Impl {
  PROCESS_INFORMATION pi{};
  HANDLE job = nullptr;  // the child and everything it starts
  bool done = false;
};

namespace {
std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}
std::wstring widen(const std::string& s) {
  auto u = qm::utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}
}  // namespace

std::unique_ptr<Child> Child::start(const std::filesystem::path& program, const SpawnOptions& opts) {
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> vars;  // upper name -> (name, value)
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring kv(p);
    auto eq = kv.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[upper(kv.substr(0, eq))] = {kv.substr(0, eq), kv.substr(eq + 1)};
  }
  FreeEnvironmentStringsW(block);
  for (auto& [k, v] : opts.env) {
    auto name = widen(k);
    if (v) vars[upper(name)] = {name, widen(*v)};
    else vars.erase(upper(name));
  }
  std::wstring env;
  for (auto& [key, nv] : vars) env += nv.first + L"=" + nv.second + L'\0';
  env += L'\0';

  std::vector<std::u16string> all{program.u16string()};
  for (auto& a : opts.args) all.push_back(qm::utf8_to_utf16(a));
  auto line16 = platform::join_command_line(all);
  std::wstring line(line16.begin(), line16.end());

  // Only the output file is handed down: the test's own standard handles
  // must not outlive it in a grandchild (a browser the host opens, say).
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  HANDLE out = INVALID_HANDLE_VALUE;
  std::vector<unsigned char> attr_buf;
  if (opts.stdout_file) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = CreateFileW(opts.stdout_file->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                      CREATE_ALWAYS, 0, nullptr);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out,
                                   nullptr, nullptr))
      si.lpAttributeList = nullptr;
  }
  auto c = std::unique_ptr<Child>(new Child);
  c->impl_ = std::make_unique<Impl>();
  c->impl_->job = CreateJobObjectW(nullptr, nullptr);
  if (c->impl_->job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(c->impl_->job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (si.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, opts.stdout_file ? TRUE : FALSE, flags,
                           env.data(), nullptr, &si.StartupInfo, &c->impl_->pi);
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!ok) {
    if (c->impl_->job) CloseHandle(c->impl_->job);
    c->impl_.reset();
    return nullptr;
  }
  if (c->impl_->job) AssignProcessToJobObject(c->impl_->job, c->impl_->pi.hProcess);
  ResumeThread(c->impl_->pi.hThread);
  return c;
}

Child::~Child() {
  if (impl_ && !impl_->done) {
    kill();
    wait_for(std::chrono::seconds(5));
  }
  if (impl_) {
    if (impl_->job) {
      TerminateJobObject(impl_->job, 9);
      CloseHandle(impl_->job);
    }
    CloseHandle(impl_->pi.hThread);
    CloseHandle(impl_->pi.hProcess);
  }
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (WaitForSingleObject(impl_->pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  impl_->done = true;
  DWORD code = 0;
  GetExitCodeProcess(impl_->pi.hProcess, &code);
  return static_cast<int>(code);
}

void Child::interrupt() { kill(); }
void Child::kill() {
  if (!impl_->job || !TerminateJobObject(impl_->job, 9)) TerminateProcess(impl_->pi.hProcess, 9);
}

#else

struct Child::Impl {
  pid_t pid = -1;
  bool done = false;
};

std::unique_ptr<Child> Child::start(const std::filesystem::path& program, const SpawnOptions& opts) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_s, arg_s{program.string()};
  for (auto& [k, v] : vars) env_s.push_back(k + "=" + v);
  for (auto& a : opts.args) arg_s.push_back(a);
  std::vector<char*> envp, argv;
  for (auto& s : env_s) envp.push_back(s.data());
  for (auto& s : arg_s) argv.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);

  // The test's own output never reaches the child, and the child leads a
  // process group of its own, so whatever it starts ends with it.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = opts.stdout_file ? opts.stdout_file->string() : std::string("/dev/null");
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto c = std::unique_ptr<Child>(new Child);
  c->impl_ = std::make_unique<Impl>();
  int rc = posix_spawn(&c->impl_->pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return nullptr;
  return c;
}

Child::~Child() {
  if (!impl_ || impl_->pid <= 0) return;
  ::kill(-impl_->pid, SIGKILL);
  if (!impl_->done) wait_for(std::chrono::seconds(5));
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      impl_->done = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::interrupt() { ::kill(impl_->pid, SIGINT); }
void Child::kill() { ::kill(impl_->pid, SIGKILL); }

#endif

int run_program(const std::filesystem::path& program, const SpawnOptions& opts, std::chrono::milliseconds limit) {
  auto c = Child::start(program, opts);
  if (!c) return -1;
  auto code = c->wait_for(limit);
  return code ? *code : -1;
}
