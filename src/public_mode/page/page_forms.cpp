// The page's routes and their handlers: the page itself, the token pages,
// the switches, the privacy-mode forms and the tray's commands.
#include <cstdio>
#include <limits>

#include "base/log.hpp"
#include "platform/elevated.hpp"
#include "src/e2e/key_material.hpp"
#include "src/guest/privacy.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/public_mode/link/signin.hpp"
#include "src/public_mode/page/page.hpp"
#include "src/public_mode/page/page_forms.hpp"
#include "src/public_mode/page/page_html.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/store/settings_store.hpp"

namespace public_mode {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();


// Where a settings write failed because of this computer, not the website.
std::string not_saved_page() {
  return message_page("The settings could not be saved on this computer, so nothing was changed.", "Try again");
}

#define KEY_OR_REFUSE(env, body) \
  if (!page_key_ok(*(env).state, body)) co_return refuse_page()

qm::Task<PageResponse> page_home(const PageEnv& env, std::string) {
  co_return html_reply(render_view(page_view(env)));
}

qm::Task<PageResponse> page_show(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  if (lock_saved(*env.state)->token.empty()) co_return redirect_home();
  PageView v = page_view(env);
  v.show_token = true;
  co_return html_reply(render_page(v));
}

qm::Task<PageResponse> page_show_agent(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  PageView v = page_view(env);
  v.show_door_token = true;
  co_return html_reply(render_view(v));
}

qm::Task<PageResponse> page_rekey(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  bool saved = false;
  {
    auto g = lock_saved(*env.state);
    std::string old_secret = g->e2e_secret, old_psk = g->e2e_psk;
    auto [secret, psk] = e2e::new_key_material();
    g->e2e_secret = std::move(secret);
    g->e2e_psk = std::move(psk);
    saved = save_settings(*g).has_value();
    if (!saved) {
      g->e2e_secret = std::move(old_secret);
      g->e2e_psk = std::move(old_psk);
    }
  }
  PageView v = page_view(env);
  if (saved) {
    v.note = "A new end-to-end key was made. Scripts need the new key below.";
    v.show_token = true;
  } else {
    v.note = "The new end-to-end key could not be saved, so the old key stays.";
  }
  qm::out_line(saved ? "A new end-to-end key was made." : "The new end-to-end key could not be saved.");
  co_return html_reply(render_page(v));
}

qm::Task<PageResponse> page_sharing(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  bool on = lock_saved(*env.state)->sharing;
  set_sharing(env, !on);
  co_return redirect_home();
}

qm::Task<PageResponse> page_ask(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  const bool elevated = platform::ELEVATED;
  {
    auto g = lock_saved(*env.state);
    if (elevated && g->ask_view) {
      qm::out_line("Ask before a viewer connects was not switched off: Quillmere is running as administrator.");
      co_return html_reply(message_page(
          "Ask before a viewer connects stays on while Quillmere runs as administrator, so no other program on this "
          "computer can turn it off. To change it, quit Quillmere from the tray, start it again from its file without "
          "administrator rights, and change it there.",
          "Back"));
    }
    g->ask_view = !g->ask_view;
    bool written = save_settings(*g).has_value();
    if (!written && g->ask_view) {
      // Asking again is the safer state; it holds for this run even when it
      // could not be written.
      qm::out_line("Ask before a viewer connects is on for this run; the settings file could not be written.");
    } else if (!written) {
      g->ask_view = true;
      co_return html_reply(not_saved_page());
    } else {
      qm::out_line(g->ask_view ? "Ask before a viewer connects is on." : "Ask before a viewer connects is off.");
    }
  }
  if (env.nb && env.nb->prompt) env.nb->prompt->clear_recent_allowances();
  co_return redirect_home();
}

qm::Task<PageResponse> page_upnp(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  bool on = false;
  {
    auto g = lock_saved(*env.state);
    g->upnp = !g->upnp;
    on = g->upnp;
    if (!save_settings(*g) && on) {
      g->upnp = false;
      co_return html_reply(not_saved_page());
    }
    qm::out_line(on ? "A router port will be opened while someone is connected." : "A router port will not be opened.");
  }
  if (on && env.state->live_sessions.load() > 0 && env.open_router_port) {
    // For the viewers already here; the router's own lines say how it went.
    co_await env.open_router_port();
  } else if (!on && env.nb && env.nb->router_port) {
    co_await env.nb->router_port->close();
  }
  co_return redirect_home();
}

// One or more decimal digits after at most one "+", up to 2^64 - 1.
std::optional<std::uint64_t> number_field(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (U64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string sync_candidate(const PageEnv& env) {
  auto g = lock_saved(*env.state);
  return g->token.empty() ? std::string() : g->computer_id;
}

void after_codes_changed(const PageEnv& env) {
  (void)guest::write_store();
  guest::sync_to_website(sync_candidate(env));
}

// An elevated copy makes no new way in: a code would let any program of
// this computer that can read the page admit a viewer of the administrator's
// desktop.
bool codes_refused_here() { return platform::ELEVATED; }

qm::Task<PageResponse> page_guest_add(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  if (codes_refused_here()) {
    qm::err_line("Quillmere: no Privacy mode access code was made, because this copy runs as administrator.");
    co_return redirect_home();
  }
  std::uint64_t count = number_field(form_field(body, "count")).value_or(1);
  std::uint64_t hours = number_field(form_field(body, "hours")).value_or(0);
  bool once = form_field(body, "once") == "on";
  std::uint64_t n = count == 0 ? 1 : std::min<std::uint64_t>(count, 5);
  std::uint64_t now = guest::now_ms();
  {
    std::lock_guard lk(guest::store_mutex());
    auto& s = guest::store();
    if (s.vell.empty()) s.vell = guest::random_hex(16);
    s.privacy = true;
    if (s.rev < U64_MAX) ++s.rev;
    std::uint64_t exp = 0;
    if (hours != 0) {
      std::uint64_t add = std::min<std::uint64_t>(hours, 8760) * 3600000ull;
      exp = now > U64_MAX - add ? U64_MAX : now + add;
    }
    for (std::uint64_t i = 0; i < n && s.codes.size() < 8; ++i) {
      guest::NewCode c = guest::new_code(once, exp);
      guest::live().shown.push_back({c.code.id, c.text});
      s.codes.push_back(std::move(c.code));
    }
  }
  nudge_link();
  after_codes_changed(env);
  wake_sign_in_waiters(*env.state);
  qm::err_line("Quillmere: Privacy mode access codes are on the local page.");
  co_return redirect_home();
}

qm::Task<PageResponse> page_guest_revoke(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  std::string id = form_field(body, "id");
  if (guest::remove_code(id)) {
    after_codes_changed(env);
    qm::err_line("Quillmere: a Privacy mode access code was revoked.");
  }
  co_return redirect_home();
}

qm::Task<PageResponse> page_guest_change(const PageEnv& env, std::string body) {
  KEY_OR_REFUSE(env, body);
  std::string id = form_field(body, "id");
  if (codes_refused_here()) co_return redirect_home();
  bool once = false;
  std::uint64_t exp = 0;
  {
    std::lock_guard lk(guest::store_mutex());
    const auto& codes = guest::store().codes;
    auto it = std::find_if(codes.begin(), codes.end(), [&](const guest::RestCode& c) { return c.id == id; });
    if (it == codes.end()) co_return redirect_home();
    once = it->once;
    exp = it->exp;
  }
  if (!guest::remove_code(id)) co_return redirect_home();
  {
    std::lock_guard lk(guest::store_mutex());
    auto& s = guest::store();
    s.privacy = true;
    if (s.rev < U64_MAX) ++s.rev;
    guest::NewCode c = guest::new_code(once, exp);
    guest::live().shown.push_back({c.code.id, c.text});
    s.codes.push_back(std::move(c.code));
  }
  nudge_link();
  after_codes_changed(env);
  wake_sign_in_waiters(*env.state);
  qm::err_line("Quillmere: a Privacy mode access code was changed.");
  co_return redirect_home();
}

}  // namespace

void set_sharing(const PageEnv& env, bool on) {
  {
    auto g = lock_saved(*env.state);
    bool before = g->sharing;
    g->sharing = on;
    if (!save_settings(*g)) {
      if (on) {
        // Opening up waits for a written setting; closing down holds anyway,
        // for this run at least.
        g->sharing = before;
        qm::out_line("Sharing was not switched on: the settings file could not be written.");
        return;
      }
      env.state->sharing_unsaved = true;
      qm::out_line("Sharing is off for this run; the settings file could not be written.");
    } else {
      env.state->sharing_unsaved = false;
    }
  }
  tray::show_sharing(on);
  if (env.nb && env.nb->prompt) env.nb->prompt->clear_recent_allowances();
  if (!on && env.nb && env.nb->banner) {
    std::size_t n = end_all_sessions(*env.nb->banner);
    lower_live_sessions(*env.state, n);
  }
  env.state->link_reset.raise();
  qm::out_line(on ? "Sharing is on. Remote viewers can connect." : "Sharing is off. Remote viewers cannot connect.");
}

qm::Task<void> command_task(qm::Chan<tray::TrayCommand> commands, PageEnv env) {
  for (;;) {
    auto c = co_await commands.recv();
    if (!c) co_return;
    switch (*c) {
      case tray::TrayCommand::open_page:
        if (env.nb && env.nb->browser) env.nb->browser->open(page_url());
        else open_in_browser(page_url());
        break;
      case tray::TrayCommand::toggle_sharing: {
        // Read and released before the switch takes the lock again.
        bool on = lock_saved(*env.state)->sharing;
        set_sharing(env, !on);
        break;
      }
      case tray::TrayCommand::quit:
        if (env.nb && env.nb->router_port) co_await env.nb->router_port->close();
        if (env.nb && env.nb->input) env.nb->input->stop_hook_thread();
        std::fflush(nullptr);
        if (env.nb && env.nb->exit) env.nb->exit->exit(0);
        std::_Exit(0);
    }
  }
}

PageRouter page_router(PageEnv env) {
  PageRouter r;
  r.env = std::move(env);
  auto post = [&](const char* path, PageHandler h) { r.routes[path] = PageRoute{http::verb::post, std::move(h)}; };
  r.routes["/"] = PageRoute{http::verb::get, page_home};
  post("/enroll", page_enroll);
  post("/unlink", page_unlink);
  post("/local", page_local);
  post("/rotate", page_rotate);
  post("/show", page_show);
  post("/rekey", page_rekey);
  post("/show-agent", page_show_agent);
  post("/ask", page_ask);
  post("/sharing", page_sharing);
  post("/upnp", page_upnp);
  post("/forget-plain", page_forget_plain);
  post("/kick", page_kick);
  post("/guest/add", page_guest_add);
  post("/guest/revoke", page_guest_revoke);
  post("/guest/change", page_guest_change);
  return r;
}

}  // namespace public_mode
