#include "src/public_mode/admin/admin.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/elevated.hpp"
#include "src/elevation/admin_start/jobs.hpp"
#include "src/elevation/admin_start/paths.hpp"
#include "base/end_now.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/input/input_lock.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/state/page_address.hpp"
#include "src/public_mode/store/settings_store.hpp"
#include "src/elevation/updater/updater.hpp"

namespace public_mode {

LockedText ADMIN_NOTE;
LockedText ADMIN_NOTICE;
LockedText REPLACE_WARNING;

void set_admin_note(std::string text) { ADMIN_NOTE.set(std::move(text)); }

void set_replace_warning(const admin_start::AuditResult& audit) {
  switch (audit.kind) {
    case admin_start::AuditResult::warning: REPLACE_WARNING.set(audit.text); break;
    case admin_start::AuditResult::clean: REPLACE_WARNING.set({}); break;
    case admin_start::AuditResult::cannot_tell:
      REPLACE_WARNING.set(
          "Quillmere could not read who can change its file and folders, so it cannot tell whether another program "
          "could replace it.");
      break;
  }
}

std::string admin_status_text() {
  std::string note = ADMIN_NOTE.get(), notice = ADMIN_NOTICE.get();
  if (note.empty()) return notice;
  if (notice.empty()) return note;
  return note + " " + notice;
}

qm::Task<std::string> page_admin_switch(std::shared_ptr<AppState> state, bool want_on) {
  admin_start::SwitchInput in;
  in.want_on = want_on;
  {
    auto g = lock_saved(*state);
    in.was_on = g->admin_start;
    in.moved = g->admin_moved;
    in.limits = {g->agent, g->website_api, g->allow_plain, g->ask_view};
  }
  if (!in.want_on && !in.was_on) {
    bool present = false;
    try {
      present = co_await qm::run_blocking([] { return admin_start::status_job(); });
    } catch (...) {
      co_return std::string();
    }
    if (!present) co_return std::string();
  }
  auto job = [in] { return admin_start::switch_job(in); };
  admin_start::SwitchOutcome out = co_await qm::run_blocking(job);
  set_replace_warning(out.audit);
  const bool elevated = platform::ELEVATED;
  {
    auto g = lock_saved(*state);
    g->admin_moved = out.moved;
    if (out.failed) {
      if (!elevated) (void)save_settings(*g);
    } else {
      g->admin_start = want_on;
      if (elevated)
        out.text += " The settings file was not written, because this copy runs as administrator.";
      else
        (void)save_settings(*g);
    }
  }
  if (out.failed) {
    qm::out_line("Start with Windows as administrator was not changed: " + out.text);
  } else {
    set_admin_note({});
    qm::out_line(out.text);
  }
  co_return out.text;
}

void admin_start_status(bool admin_start_on, std::vector<std::string> admin_moved, std::shared_ptr<AppState> state) {
  auto look = admin_start::status_look(admin_start_on, admin_moved);
  set_replace_warning(look.audit);
  if (!look.touched_note) return;
  set_admin_note(look.note);
  if (!look.note.empty()) qm::out_line(look.note);
  if (look.moved != admin_moved) {
    auto g = lock_saved(*state);
    g->admin_moved = look.moved;
    if (!platform::ELEVATED) (void)save_settings(*g);
  }
}

qm::Task<void> update_task(std::shared_ptr<AppState> state) {
  updater::UpdaterDeps deps;
  deps.read_settings = [state] {
    auto g = lock_saved(*state);
    return std::pair<std::string, bool>(g->site, g->updates);
  };
  deps.turn_off = [state] {
    auto g = lock_saved(*state);
    g->updates = false;
    (void)save_settings(*g);
  };
  deps.ask = [] { return updater::ask_to_install(); };
  deps.program_path = [] { return admin_start::program_path(); };
  deps.started = [] {
    input_lock::stop_hook_thread();
    qm::end_now(0);
  };
  deps.page_url = [] { return page_url(); };
  co_await updater::update_task(std::move(deps));
}

}  // namespace public_mode
