#pragma once
// The life of the website link on one WebSocket connection: the hello, the
// pings and their time limits, the website's messages, the texts that
// sessions and tasks hand to the website, and how the link ends.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "src/public_mode/link/link_slot.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/session_link/session_entry.hpp"
#include "src/public_mode/store/settings.hpp"
#include "src/site/ws.hpp"

namespace public_mode {

struct AppState;

inline constexpr int BUILD = 93;
inline constexpr std::chrono::seconds PING_EVERY{20};
inline constexpr std::chrono::seconds SILENCE_LIMIT{49};
inline constexpr std::chrono::seconds PONG_LIMIT{25};
inline constexpr std::chrono::seconds PONG_LIMIT_IDLE{6};

// The person's answer to the connection prompt.
struct LinkEvent {
  std::string viewer;
  bool allowed = false;
};

// The relay servers the website offered on this connection (lock "turn").
struct RelayList {
  std::mutex mu;
  std::vector<IceServer> servers;
};

// How a link ended: a drop (the loop may connect again at once), or an error
// whose text the loop reads (a refusal word, or a failed send).
using LinkOutcome = qm::Result<void>;

// Why a handler or a source ends the link.
struct LinkEnd {
  bool drop = true;  // false: the error below is the outcome
  qm::Error error;
};
using Step = std::optional<LinkEnd>;  // empty: the link goes on

struct LinkState {
  NeighboursPtr nb;  // handed in when the link is built
  std::shared_ptr<AppState> app;
  Saved settings;  // the copy this connection started with
  std::map<std::string, SessionEntry> sessions;
  std::set<std::string> offered;
  std::set<std::string> awaiting_port;
  std::vector<std::string> held_ids;
  std::uint64_t end_all_epoch = 0;
  nlohmann::json hello;
  qm::Clock::Mono last_received{};
  std::optional<qm::Clock::Mono> ping_sent;
  bool pong_seen = false;
  std::shared_ptr<RelayList> relays;

  qm::Chan<Nudge> nudge;
  qm::Chan<std::string> site_texts;
  Sender<std::string> site_sender;  // clones go to tasks that answer the website
  qm::Chan<std::string> port_ready;
  Sender<std::string> port_sender;
  qm::Chan<LinkEvent> events;
  Sender<LinkEvent> prompt_handle;
  qm::Chan<SessionEnded> ended;  // sessions of this link that ended by themselves
  qm::Chan<SessionText> session_texts;  // the sessions' own texts, each with its gate
  Sender<SessionText> session_sender;

  // Privacy-mode viewers whose code passed its check and who are not yet
  // admitted (while the person is asked).
  std::set<std::string> privacy_viewers;

  // Viewers admitted by the last handler, started before the next pass.
  std::optional<std::string> pending_engage;
  std::optional<std::string> start_now;

  WsConn* ws = nullptr;
  qm::asio::any_io_executor pool;  // where sessions and tasks run

  LinkState(qm::asio::any_io_executor ex, NeighboursPtr neighbours);

  // Sends a text; a failure ends the link with the WebSocket error.
  qm::Task<Step> send(std::string text);
};

// Runs the link on an upgraded connection until it ends.
qm::Task<LinkOutcome> run_link(std::unique_ptr<WsConn> ws, std::shared_ptr<AppState> app, Saved settings,
                                NeighboursPtr nb);

// The hello as the link sends it (without the privacy-mode fields when
// `privacy` is empty).
nlohmann::json build_hello(const Saved& settings, const std::string& name, const std::string& windows_name,
                           const std::vector<std::string>& held, const std::optional<nlohmann::json>& privacy,
                           bool live_code);

// SHA-256 of a website API token of 64 hex digits, as 64 lowercase hex
// digits; "" for anything else.
std::string token_hash(std::string_view token);

// "held" of the hello.
nlohmann::json held_ids_json(const std::vector<std::string>& held);

// Dispatch of one website text; `raw` is the text as it came.
qm::Task<Step> dispatch_site_text(LinkState& st, std::string raw);

}  // namespace public_mode
