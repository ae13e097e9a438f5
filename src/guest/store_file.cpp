// "guest.json": the stored part of the privacy-mode store, sealed like the
// settings file and replaced in one step.
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/elevated.hpp"
#include "src/guest/privacy.hpp"
#include "base/json_text.hpp"
#include "platform/files.hpp"
#include "base/json_tree.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace guest {

namespace fs = std::filesystem;
using json_text::JsonNode;

namespace {

void put_bool(std::string& o, bool b) { o += b ? "true" : "false"; }

std::optional<std::uint64_t> read_u64(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::number || n.text.empty() || n.text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : n.text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The members of an object by key; nothing when a key comes twice.
std::optional<std::map<std::string, const JsonNode*>> members(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::object) return std::nullopt;
  std::map<std::string, const JsonNode*> m;
  for (auto& [k, v] : n.members)
    if (!m.emplace(k, &v).second) return std::nullopt;
  return m;
}

const JsonNode* need(const std::map<std::string, const JsonNode*>& m, const char* key, JsonNode::Kind kind) {
  auto it = m.find(key);
  if (it == m.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

qm::Result<RestCode> read_code(const JsonNode& n) {
  auto m = members(n);
  if (!m) return qm::fail("a code is not an object with single keys");
  const JsonNode *id = need(*m, "id", JsonNode::Kind::string), *hash = need(*m, "hash", JsonNode::Kind::string),
                 *seal = need(*m, "seal", JsonNode::Kind::string), *once = need(*m, "once", JsonNode::Kind::boolean),
                 *spent = need(*m, "spent", JsonNode::Kind::boolean), *exp = need(*m, "exp", JsonNode::Kind::number);
  if (!id || !hash || !seal || !once || !spent || !exp) return qm::fail("a code lacks a key or has a wrong type");
  auto e = read_u64(*exp);
  if (!e) return qm::fail("a code's expiry is not an unsigned integer");
  RestCode c;
  c.id = id->text;
  c.hash = hash->text;
  c.seal = seal->text;
  c.once = once->boolean;
  c.spent = spent->boolean;
  c.exp = *e;
  return c;
}

std::mutex g_host_mu;
Host g_host;

#ifdef QM_TEST_HOOKS
std::mutex g_path_mu;
std::optional<fs::path> g_test_path;
#endif

}  // namespace

void attach(Host h) {
  std::lock_guard lk(g_host_mu);
  g_host = std::move(h);
}

Host host() {
  Host h;
  {
    std::lock_guard lk(g_host_mu);
    h = g_host;
  }
  if (!h.wall_ms) h.wall_ms = [] { return qm::real_clock().wall_ms(); };
  if (!h.wake_link) h.wake_link = [] {};
  if (!h.site_texts) h.site_texts = [] { return qm::Sender<std::string>(); };
  if (!h.settings_folder) h.settings_folder = [] { return fs::path(); };
  if (!h.seal) h.seal = [](std::span<const std::uint8_t>) { return std::optional<qm::Bytes>(); };
  if (!h.unseal) h.unseal = [](std::span<const std::uint8_t>) { return std::optional<qm::Bytes>(); };
  if (!h.restrict_to_user) h.restrict_to_user = [](const fs::path&) {};
  if (!h.replace_file) h.replace_file = [](const fs::path&, const fs::path&) { return false; };
  return h;
}

fs::path store_path() {
#ifdef QM_TEST_HOOKS
  {
    std::lock_guard lk(g_path_mu);
    if (g_test_path) return *g_test_path;
  }
#endif
  auto folder = host().settings_folder();
  if (folder.empty()) return {};
  return folder / "guest.json";
}

#ifdef QM_TEST_HOOKS
void test_set_store_path(std::optional<fs::path> p) {
  std::lock_guard lk(g_path_mu);
  g_test_path = std::move(p);
}
#endif

std::string rest_json(const GuestStore& s) {
  std::string o = "{\"privacy\":";
  put_bool(o, s.privacy);
  o += ",\"vell\":";
  json_text::append_quoted(o, s.vell);
  o += ",\"rev\":" + std::to_string(s.rev) + ",\"codes\":[";
  bool first = true;
  for (const auto& c : s.codes) {
    if (!first) o += ',';
    first = false;
    o += "{\"id\":";
    json_text::append_quoted(o, c.id);
    o += ",\"hash\":";
    json_text::append_quoted(o, c.hash);
    o += ",\"exp\":" + std::to_string(c.exp) + ",\"once\":";
    put_bool(o, c.once);
    o += ",\"spent\":";
    put_bool(o, c.spent);
    o += ",\"seal\":";
    json_text::append_quoted(o, c.seal);
    o += '}';
  }
  o += "]}";
  return o;
}

qm::Result<GuestStore> parse_rest(std::string_view text) {
  QM_TRY(auto tree, json_text::parse_json_strict(text));
  auto m = members(tree);
  if (!m) return qm::fail("the store is not an object with single keys");
  const JsonNode *privacy = need(*m, "privacy", JsonNode::Kind::boolean),
                 *vell = need(*m, "vell", JsonNode::Kind::string), *codes = need(*m, "codes", JsonNode::Kind::array);
  if (!privacy || !vell || !codes) return qm::fail("the store lacks a key or has a wrong type");
  GuestStore s;
  s.privacy = privacy->boolean;
  s.vell = vell->text;
  if (auto it = m->find("rev"); it != m->end()) {
    auto r = read_u64(*it->second);
    if (!r) return qm::fail("the revision is not an unsigned integer");
    s.rev = *r;
  }
  for (const auto& c : codes->items) {
    QM_TRY(auto code, read_code(c));
    s.codes.push_back(std::move(code));
  }
  return s;
}

namespace {

// Set when a file that could not be read also could not be moved aside: the
// next write would replace it, so this run writes none.
std::atomic<bool> g_file_kept{false};

// A file that is there but cannot be read would be replaced by the next
// change, its codes, revision and spent marks with it. It is moved aside
// first, never over an earlier copy.
void keep_unreadable_file(const fs::path& file) {
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {
    fs::path aside = file;
    aside += i == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(i);
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(file, aside, ec);
    if (ec) break;
    qm::err_line("Quillmere: the access-code file could not be read, so it was kept as \"" +
                 platform::path_text(aside.filename()) + "\" and Quillmere starts without access codes.");
    return;
  }
  g_file_kept = true;
  qm::err_line(
      "Quillmere: the access-code file could not be read and could not be moved aside. It stays as it is, and no "
      "access codes are saved until Quillmere starts again.");
}

}  // namespace

bool load_store_from(const fs::path& file, bool elevated) {
  if (elevated) return false;
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) return false;
  std::string bytes;
  bool read = false;
  if (std::ifstream f(file, std::ios::binary); f) {
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    read = !f.bad();
  }
  std::optional<GuestStore> rest;
  if (read) {
    auto plain = host().unseal(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (plain) {
      auto parsed = parse_rest(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
      if (parsed) rest = std::move(*parsed);
    }
  }
  if (!rest) {
    // An empty file holds nothing to lose.
    if (!read || !bytes.empty()) keep_unreadable_file(file);
    return false;
  }
  std::lock_guard lk(store_mutex());
  auto& s = store();
  s.privacy = rest->privacy;
  s.vell = std::move(rest->vell);
  s.rev = rest->rev;
  s.codes = std::move(rest->codes);
  if (s.vell.empty()) s.vell = random_hex(16);
  return true;
}

bool load_store() { return load_store_from(store_path(), platform::ELEVATED); }

bool write_store_to(const fs::path& file, bool elevated) {
  if (elevated || file.empty() || g_file_kept) return false;
  std::string text;
  {
    std::lock_guard lk(store_mutex());
    text = rest_json(store());
  }
  auto sealed = host().seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) return false;
  std::error_code ec;
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
  fs::path tmp = file;
  tmp += ".saving";
  // Restricted while still empty, so the sealed bytes never sit in a file
  // that others may read.
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
  }
  host().restrict_to_user(tmp);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    f.close();
    if (f.fail()) {
      platform::delete_file(tmp);
      return false;
    }
  }
  if (!host().replace_file(tmp, file)) {
    platform::delete_file(tmp);
    return false;
  }
  host().restrict_to_user(file);
  return true;
}

bool write_store() { return write_store_to(store_path(), platform::ELEVATED); }

}  // namespace guest
