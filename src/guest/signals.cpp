// The signalling of privacy-mode viewers: their WebRTC texts travel sealed
// under the access code's key, so the website relays them without reading
// or altering them.
#include "base/runtime.hpp"
#include "src/e2e/calls.hpp"
#include "src/e2e/key_material.hpp"
#include "src/guest/privacy.hpp"
#include "base/json_text.hpp"

namespace guest {

using json = nlohmann::json;

namespace {

constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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

std::string b64_std(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, b.size() - i);
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    if (n > 1) v |= std::uint32_t(b[i + 1]) << 8;
    if (n > 2) v |= b[i + 2];
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += n > 1 ? B64[v >> 6 & 63] : '=';
    out += n > 2 ? B64[v & 63] : '=';
  }
  return out;
}

std::optional<qm::Bytes> b64_std_decode(std::string_view text) {
  qm::Bytes out;
  std::uint32_t acc = 0;
  std::size_t count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == ' ' || c == '=') continue;
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | std::uint32_t(v);
    if (++count % 4 == 0) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  std::size_t rest = count % 4;
  if (count == 0 || rest == 1) return std::nullopt;
  if (rest == 2) out.push_back(static_cast<std::uint8_t>(acc >> 4));
  if (rest == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

std::string seal_signal(const Key& key, const json& message) {
  std::string plain = json_text::compact(message);
  std::array<std::uint8_t, e2e::NONCE_SIZE> nonce{};
  e2e::random_bytes(nonce);
  auto sealed = e2e::gcm_seal(key, nonce, SIGNAL_LABEL, std::span(bytes_of(plain), plain.size()));
  qm::Bytes box(nonce.begin(), nonce.end());
  if (sealed) box.insert(box.end(), sealed->begin(), sealed->end());
  json env = json::object();
  env["box"] = b64_std(box);
  env["type"] = message.at("type");
  env["viewer"] = message.contains("viewer") ? message.at("viewer") : json(nullptr);
  return json_text::compact(env);
}

std::optional<std::string> open_signal(const std::string& viewer, const std::string& text) {
  auto key = viewer_key(viewer);
  if (!key) return text;
  auto m = json_text::parse_outside(text);
  if (m.is_discarded()) return std::nullopt;
  if (!m.is_object()) return text;
  auto t = m.find("type");
  if (t == m.end() || !is_sealed_kind(*t)) return text;
  auto b = m.find("box");
  if (b == m.end() || !b->is_string()) return std::nullopt;
  auto box = b64_std_decode(b->get_ref<const std::string&>());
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
