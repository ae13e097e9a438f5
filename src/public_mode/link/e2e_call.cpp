// End-to-end encrypted website calls: opened with this computer's key,
// tested for freshness and replays, run like a plain call and answered
// sealed, so the website only relays them.
#include <algorithm>

#include "base/json_text.hpp"
#include "src/e2e/b64url.hpp"
#include "src/e2e/calls.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/control.hpp"
#include "src/public_mode/state/app_state.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/public_mode/link/e2e_call.hpp"
#include "src/public_mode/link/link_site.hpp"

namespace public_mode {

using json = nlohmann::json;
using qm::Task;

namespace {

constexpr std::int64_t CLOCK_WINDOW_MS = 120'000;
constexpr std::size_t MAX_SEALED = 65'536;

std::optional<e2e::Key32> key_of(const std::optional<qm::Bytes>& b) {
  if (!b || b->size() != 32) return std::nullopt;
  e2e::Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

void refused_line(const Neighbours& nb, std::string_view word) {
  nb.err_line("Quillmere: refused an end-to-end encrypted website call (" + std::string(word) + ").");
}

}  // namespace

Task<std::string> e2e_reply(qm::Clock::Mono received, json msg, std::shared_ptr<AppState> app, NeighboursPtr nb) {
  auto& env = *nb;
  const std::string id = call_id(msg);

  std::optional<std::array<std::uint8_t, 32>> secret, psk;
  {
    auto g = lock_saved(*app);
    secret = parse_hex_key(g->e2e_secret);
    psk = parse_hex_key(g->e2e_psk);
  }
  if (!secret || !psk) co_return vell_error_json(id, "e2e-key");

  auto wall = env.clock->wall_ms();
  const std::int64_t now = wall < 0 ? 0 : wall;

  std::optional<e2e::CallKeys> keys;
  json inner;
  {
    auto& seen = e2e::seen_requests();
    std::unique_lock lk(seen.mu);

    std::optional<qm::Bytes> plain;
    auto v = msg.is_object() ? msg.find("v") : msg.end();
    if (msg.is_object() && v != msg.end() && v->is_number_unsigned() && v->get<std::uint64_t>() == 1) {
      auto e = key_of(e2e::b64_field(msg, 'e'));
      auto n = e2e::b64_field(msg, 'n');
      auto c = e2e::b64_field(msg, 'c');
      if (e && n && n->size() == e2e::NONCE_SIZE && c && c->size() >= e2e::TAG_SIZE && c->size() <= MAX_SEALED) {
        keys = e2e::agree(*secret, *psk, *e);
        if (keys) plain = e2e::open_request(keys->request, *n, *c);
      }
    }
    secret->fill(0);
    psk->fill(0);
    if (!plain) {
      lk.unlock();
      env.err_line("Quillmere: an end-to-end encrypted website call did not open with this computer's key.");
      co_return vell_error_json(id, "e2e-key");
    }

    auto refuse = [&](std::string_view word) {
      refused_line(env, word);
      return e2e::seal_reply(id, keys->reply, vell_error_json(id, word));
    };

    json body = json_text::parse_outside(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    std::fill(plain->begin(), plain->end(), 0);
    if (body.is_discarded()) {
      lk.unlock();
      co_return refuse("message");
    }
    std::uint64_t t = 0;
    if (body.is_object())
      if (auto it = body.find("t"); it != body.end() && it->is_number_unsigned()) t = it->get<std::uint64_t>();
    const auto started = static_cast<std::uint64_t>(std::max<std::int64_t>(0, STARTED_MS.load()));
    const auto unow = static_cast<std::uint64_t>(now);
    const std::uint64_t gap = t > unow ? t - unow : unow - t;
    if (t < started || gap > static_cast<std::uint64_t>(CLOCK_WINDOW_MS)) {
      lk.unlock();
      co_return refuse("clock");
    }
    switch (e2e::remember_request(seen, keys->id, now)) {
      case e2e::Remembered::full:
        lk.unlock();
        co_return vell_busy_json(id);
      case e2e::Remembered::replay:
        lk.unlock();
        co_return refuse("replay");
      case e2e::Remembered::stored:
        break;
    }
    auto m = body.is_object() ? body.find("m") : body.end();
    if (!body.is_object() || m == body.end() || !m->is_object() || !is_control_kind(call_kind(*m))) {
      lk.unlock();
      co_return refuse("message");
    }
    inner = std::move(*m);
  }

  inner["id"] = id;
  auto reply = co_await control_call(received, std::move(inner), std::move(app), std::move(nb));
  co_return e2e::seal_reply(id, keys->reply, reply);
}

Task<void> e2e_call(qm::Clock::Mono received, json msg, std::shared_ptr<AppState> app, NeighboursPtr nb, Sender<std::string> site_texts,
                    FlightSlot slot) {
  auto reply = co_await e2e_reply(received, std::move(msg), std::move(app), std::move(nb));
  site_texts.send(std::move(reply));
  slot.release();
}

}  // namespace public_mode
