#include "src/public_mode/link/neighbours.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/end_now.hpp"
#include "base/log.hpp"
#include "src/ui/banner/banner.hpp"
#include "src/guest/guest.hpp"
#include "src/guest/privacy.hpp"
#include "src/input/input_lock.hpp"
#include "src/public_mode/link/link.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/link/prompt.hpp"
#include "src/public_mode/link/signin.hpp"
#include "src/public_mode/store/private_files.hpp"

namespace public_mode {

namespace {

struct StdLines final : OutputLines {
  void err(std::string_view l) override { qm::err_line(l); }
  void out(std::string_view l) override { qm::out_line(l); }
};

struct WindowBanner final : Banner {
  void show() override { banner::show(); }
  void release() override { banner::release(); }
  void hide_now() override { banner::hide_now(); }
  void set_count(std::uint64_t n) override { banner::set_controllers(n); }
  void add_one() override { banner::add_controller(); }
  void set_hide_deadline(std::int64_t wall_ms) override { banner::set_hide_deadline(wall_ms); }
  void start_watchdog() override { banner::start_watchdog(); }
};

// No mapping is ever made: every viewer's request is done at once.
struct NoRouterPort final : RouterPort {
  void open(std::string viewer, Sender<std::string> done) override { done.send(std::move(viewer)); }
  qm::Task<void> close() override { co_return; }
  std::optional<std::string> external_address() override { return std::nullopt; }
};

struct GuestCodes final : PrivacyCodes {
  bool any_live_code() override { return guest::any_live_code(); }
  std::optional<nlohmann::json> hello_fields(const std::string& id) override { return guest::hello_fields(id); }
  std::optional<std::string> open_signal(const std::string& viewer, const std::string& raw) override {
    return guest::open_signal(viewer, raw);
  }
};

// The privacy-mode key is looked up as the session starts.
struct GuestSignals final : SignalTask {
  qm::Task<void> run(std::string viewer, qm::Chan<std::string> from, Sender<std::string> to) override {
    auto key = guest::viewer_key(viewer);
    return guest::signal_task(std::move(viewer), key, std::move(from), std::move(to));
  }
};

struct OwnPrompt final : PromptHooks {
  void settle_for_link(const Sender<LinkEvent>& link) override { settle_prompt_for(std::nullopt, link); }
  void clear_recent_allowances() override { forget_allowed(); }
};

// Each viewer session's claim keeps the low-level hooks running while it
// lives, so a person's input is seen while someone watches or controls.
struct HookWatch final : InputWatch {
  std::shared_ptr<void> session_started() override { return std::make_shared<input_lock::WatchClaim>(); }
  void stop_hook_thread() override { input_lock::stop_hook_thread(); }
};

// A refused or removed token sends the person to the page, as at start-up.
struct PageOpener final : BrowserOpener {
  void open(std::string_view url) override { open_in_browser(std::string(url)); }
};

struct RealExit final : ProcessExit {
  [[noreturn]] void exit(int code) override { qm::end_now(code); }
};

}  // namespace

Neighbours host_neighbours() {
  Neighbours n;
  n.lines = std::make_shared<StdLines>();
  n.banner = std::make_shared<WindowBanner>();
  n.router_port = std::make_shared<NoRouterPort>();
  n.privacy = std::make_shared<GuestCodes>();
  n.signals = std::make_shared<GuestSignals>();
  n.prompt = std::make_shared<OwnPrompt>();
  n.input = std::make_shared<HookWatch>();
  n.browser = std::make_shared<PageOpener>();
  n.exit = std::make_shared<RealExit>();
  return n;
}

void attach_guest(const qm::Clock* clock) {
  guest::Host h;
  h.wall_ms = [clock] { return clock->wall_ms(); };
  h.wake_link = [] { nudge_link(); };
  h.site_texts = [] { return site_text_sender(); };
  h.settings_folder = [] { return settings_path().parent_path(); };
  h.seal = [](std::span<const std::uint8_t> b) { return seal(b); };
  h.unseal = [](std::span<const std::uint8_t> b) { return unseal(b); };
  h.restrict_to_user = [](const path& p) { restrict_to_user(p); };
  h.replace_file = [](const path& from, const path& to) { return replace_file(from, to); };
  guest::attach(std::move(h));
}

}  // namespace public_mode
