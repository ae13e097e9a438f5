#include "src/main/task.hpp"

#include <algorithm>

#include "src/elevation/admin_start/account.hpp"
#include "src/elevation/admin_start/audit.hpp"
#include "platform/elevated.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "src/elevation/admin_start/steps.hpp"
#include "base/text.hpp"

namespace main {
namespace {

// Index of the first argument equal to `word`, or none.
std::optional<std::size_t> find_first(const std::vector<std::u16string>& args, std::u16string_view word) {
  auto it = std::find(args.begin(), args.end(), word);
  if (it == args.end()) return std::nullopt;
  return static_cast<std::size_t>(it - args.begin());
}

std::optional<admin_start::AdminLimits> parse_limits(std::u16string_view v) {
  if (v.size() != 4) return std::nullopt;
  bool f[4];
  for (int k = 0; k < 4; ++k) {
    if (v[k] != u'0' && v[k] != u'1') return std::nullopt;
    f[k] = v[k] == u'1';
  }
  return admin_start::AdminLimits{f[0], f[1], f[2], f[3]};
}

}  // namespace

bool wants_task_mode(const std::vector<std::u16string>& args) { return find_first(args, u"--admin-task").has_value(); }

int run_task(const std::vector<std::u16string>& args, const TaskDeps& d) {
  auto at = find_first(args, u"--admin-task");
  if (!at) return kUsage;
  std::optional<std::u16string> mode;
  if (*at + 1 < args.size()) mode = args[*at + 1];

  auto user_at = find_first(args, u"--user");
  if (!user_at || *user_at + 1 >= args.size()) return kUsage;
  auto account = admin_start::valid_account(qm::utf16_to_utf8(args[*user_at + 1]));
  if (!account) return kUsage;

  if (!mode || (*mode != u"enable" && *mode != u"disable" && *mode != u"approve")) return kUsage;

  std::optional<admin_start::AdminLimits> limits;
  if (auto l = find_first(args, u"--limits")) {
    if (*l + 1 >= args.size()) return kUsage;
    limits = parse_limits(args[*l + 1]);
    if (!limits) return kUsage;
  }
  if (*mode != u"disable" && !limits) return kUsage;

  if (!d.elevated()) return kNotElevated;
  if (!d.user_matches(*account)) return kWrongUser;
  // A bare user name would key the task and the approval file on a name that
  // an elevated start (which keys on the full account) never looks up.
  if (account->find('\\') == std::string::npos) {
    auto full = d.current_account();
    if (!full) return kWrongUser;
    account = std::move(full);
  }

  qm::Result<void> r;
  if (*mode == u"enable") {
    auto program = d.program_path();
    if (!d.check_local_fixed_drive(program) || !d.location_is_clean(program)) return kLocation;
    r = d.enable(*account, *limits);
  } else if (*mode == u"approve") {
    r = d.approve(*account, *limits);
  } else {
    r = d.disable(*account);
  }
  return r ? kDone : kStepFailed;
}

TaskDeps real_task_deps() {
  TaskDeps d;
  d.elevated = [] { return static_cast<bool>(platform::ELEVATED); };
  d.user_matches = [](std::string_view a) { return admin_start::user_matches(a); };
  d.current_account = [] { return admin_start::current_user(); };
  d.program_path = [] { return admin_start::program_path(); };
  d.check_local_fixed_drive = [](std::string_view p) { return admin_start::check_local_fixed_drive(p); };
  d.location_is_clean = [](std::string_view p) { return admin_start::program_write_warning(p).is_clean(); };
  d.enable = [](std::string_view a, admin_start::AdminLimits l) { return admin_start::enable(a, l); };
  d.approve = [](std::string_view a, admin_start::AdminLimits l) { return admin_start::approve(a, l); };
  d.disable = [](std::string_view a) { return admin_start::disable(a); };
  return d;
}

}  // namespace main
