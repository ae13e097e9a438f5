// The signalling of privacy-mode viewers: their WebRTC texts travel sealed
// under the access code's key, so the website relays them without reading
// or altering them.
#include "base/runtime.hpp"
#include "src/e2e/calls.hpp"
#include "src/e2e/key_material.hpp"
#include "base/base64.hpp"
#include "src/guest/privacy.hpp"
#include "base/json_text.hpp"

namespace guest {

using json = nlohmann::json;

namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Sends to the website; when the link that started the session has ended,
// the running link's sender is taken up instead.
void deliver(qm::Sender<std::string>& to, std::string text) {
  if (to.send(text)) return;
  auto next = host().site_texts();
  if (!next.is_open()) return;
  to = std::move(next);
  to.send(std::move(text));
}

}  // namespace

bool is_sealed_kind(const json& type) {
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  return t.size() >= 7 && t.starts_with("webrtc_");
}

std::string seal_signal(const Key& key, const json& message) {
  std::string plain = json_text::compact(message);
  std::array<std::uint8_t, e2e::NONCE_SIZE> nonce{};
  e2e::random_bytes(nonce);
  auto sealed = e2e::gcm_seal(key, nonce, SIGNAL_LABEL, std::span(bytes_of(plain), plain.size()));
  qm::Bytes box(nonce.begin(), nonce.end());
  if (sealed) box.insert(box.end(), sealed->begin(), sealed->end());
  json env = json::object();
  env["box"] = qm::base64(box);
  env["type"] = message.at("type");
  env["viewer"] = message.contains("viewer") ? message.at("viewer") : json(nullptr);
  return json_text::compact(env);
}

std::optional<std::string> open_signal(const std::string& viewer, const std::string& text) {
  auto key = viewer_key(viewer);
  if (!key) return text;
  // Only the envelope's own members are read; the session reads the rest.
  auto m = json_text::parse_outside_pruned(text);
  if (m.is_discarded()) return std::nullopt;
  if (!m.is_object()) return text;
  auto t = m.find("type");
  if (t == m.end() || !is_sealed_kind(*t)) return text;
  auto b = m.find("box");
  if (b == m.end() || !b->is_string()) return std::nullopt;
  auto box = qm::base64_decode(b->get_ref<const std::string&>());
  if (!box || box->size() < e2e::NONCE_SIZE + e2e::TAG_SIZE) return std::nullopt;
  auto nonce = std::span<const std::uint8_t>(box->data(), e2e::NONCE_SIZE);
  auto sealed = std::span<const std::uint8_t>(box->data() + e2e::NONCE_SIZE, box->size() - e2e::NONCE_SIZE);
  auto plain = e2e::gcm_open(*key, nonce, SIGNAL_LABEL, sealed);
  if (!plain) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!qm::is_valid_utf8(out)) return std::nullopt;
  return out;
}

qm::Task<void> signal_task(std::string viewer, std::optional<Key> key, qm::Chan<std::string> from_session,
                           qm::Sender<std::string> to_site) {
  bool refused = false;
  for (;;) {
    auto text = co_await from_session.recv();
    if (!text) break;
    if (refused) continue;  // the session's texts are taken and dropped until it ends
    auto m = json_text::parse_outside(*text);
    if (m.is_discarded() || !m.is_object()) m = json::object();
    if (!m.contains("viewer")) m["viewer"] = viewer;
    if (!key) {
      deliver(to_site, json_text::compact(m));
      continue;
    }
    auto t = m.find("type");
    if (t != m.end() && t->is_string() && t->get_ref<const std::string&>() == "webrtc_answer") {
      // A single-use code that admission has not spent yet is spent here; the
      // file is written before the website hears of it, and both come before
      // the answer, so a restart cannot bring the code back.
      if (auto hash = mark_spent(viewer)) {
        bool written = co_await qm::run_blocking([] { return write_store(); });
        if (!written) {
          // Without the mark on disk a restart would let the code in again:
          // the answer never goes out and the website releases the viewer.
          // The code stays spent in memory.
          json release = json::object();
          release["type"] = "release";
          release["viewer"] = viewer;
          deliver(to_site, json_text::compact(release));
          refused = true;
          continue;
        }
        deliver(to_site, spent_notice(*hash));
      }
    }
    if (t != m.end() && is_sealed_kind(*t)) deliver(to_site, seal_signal(*key, m));
    else deliver(to_site, json_text::compact(m));
  }
}

}  // namespace guest
