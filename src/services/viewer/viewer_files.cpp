#include "src/services/viewer/viewer_files.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "platform/user_files.hpp"

namespace files {

namespace uf = platform::user_files;
using nlohmann::json;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "\\?\c:..." tested like "c:...".
std::string_view drop_verbatim_disk(std::string_view s) {
  if (s.size() >= 6 && s.starts_with("\\\\?\\") && is_alpha(s[4]) && s[5] == ':') s.remove_prefix(4);
  return s;
}

std::vector<std::u16string> components(std::u16string_view p) {
  std::vector<std::u16string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i)
    if (i == p.size() || p[i] == u'\\') {
      out.emplace_back(p.substr(start, i - start));
      start = i + 1;
    }
  while (!out.empty() && out.back().empty()) out.pop_back();  // a root's trailing "\"
  return out;
}

bool starts_with_components(std::u16string_view path, std::u16string_view root) {
  auto p = components(path), r = components(root);
  if (r.empty() || r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

std::optional<std::u16string> canonical_of(std::string_view utf8) {
  auto w = qm::utf8_to_utf16_strict(utf8);
  if (!w) return std::nullopt;
  return uf::canonical(*w);
}

// Windows drops blanks at the end of a path step, so ".. " climbs like "..".
bool has_parent_component(std::string_view p) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '\\' || p[i] == '/') {
      std::string_view step = p.substr(start, i - start);
      while (step.ends_with(' ')) step.remove_suffix(1);
      if (step == "..") return true;
      start = i + 1;
    }
  return false;
}

// Entry paths below a known folder on a network share come back as
// "\\?\UNC\srv\share\..."; viewers get "\\srv\share\...", which the resolver
// takes back, so such a folder can be browsed below its first level.
std::string shown_path(std::string p) {
  if (p.size() > 8 && fold_path(std::string_view(p).substr(0, 8)) == "\\\\?\\unc\\") return "\\\\" + p.substr(8);
  return p;
}

std::string last_component(std::string_view p) {
  auto cut = p.find_last_of('\\');
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::uint64_t unix_seconds(std::uint64_t filetime) {
  constexpr std::uint64_t k1970 = 116444736000000000ull;
  return filetime <= k1970 ? 0 : (filetime - k1970) / 10000000ull;
}

bool entry_name_less(const json& a, const json& b) {
  auto key = [](const json& e) {
    auto it = e.find("n");
    return it != e.end() && it->is_string() ? qm::unicode_lower(it->get<std::string>()) : std::string();
  };
  auto ka = key(a), kb = key(b);
  return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end(),
                                      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

std::string dir_error(std::uint64_t id, std::string_view path) {
  return json_text::compact(json{{"entries", json::array()}, {"error", "closed"}, {"id", id}, {"path", path}, {"t", "dir"}});
}

std::string file_error(std::uint64_t id, std::optional<std::string> name = std::nullopt) {
  json j{{"error", "closed"}, {"id", id}, {"t", "file"}};
  if (name) j["name"] = *name;
  return json_text::compact(j);
}

class List final : public Replies {
 public:
  explicit List(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::optional<std::string> next() override {
    if (i_ >= texts_.size()) return std::nullopt;
    return std::move(texts_[i_++]);
  }

 private:
  std::vector<std::string> texts_;
  std::size_t i_ = 0;
};

class Download final : public Replies {
 public:
  Download(std::uint64_t id, std::string name, std::uint64_t size, std::unique_ptr<uf::Reader> r)
      : id_(id), name_(std::move(name)), size_(size), reader_(std::move(r)) {}

  std::optional<std::string> next() override {
    if (done_) return std::nullopt;
    std::uint64_t at = seq_ * kChunk;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - std::min(size_, at)));
    qm::Bytes chunk;
    while (chunk.size() < want) {
      auto got = reader_->read(want - chunk.size());
      if (!got || got->empty()) {
        done_ = true;
        return file_error(id_, name_);
      }
      chunk.insert(chunk.end(), got->begin(), got->end());
    }
    bool last = at + kChunk >= size_;
    json j{{"b64", qm::base64(chunk)}, {"id", id_}, {"last", last}, {"name", name_}, {"seq", seq_}, {"t", "file"}};
    ++seq_;
    if (last) done_ = true;
    return json_text::compact(j);
  }

  std::string stopped() override {
    done_ = true;
    return file_error(id_, name_);
  }

 private:
  std::uint64_t id_;
  std::string name_;
  std::uint64_t size_;
  std::unique_ptr<uf::Reader> reader_;
  std::uint64_t seq_ = 0;
  bool done_ = false;
};

bool is_real_folder(std::uint32_t attributes, std::uint32_t tag) {
  bool surrogate = (attributes & uf::kAttrReparse) && (tag & uf::kNameSurrogateBit);
  return (attributes & uf::kAttrDirectory) && !surrogate;
}

}  // namespace

std::unique_ptr<Replies> reply_list(std::vector<std::string> texts) { return std::make_unique<List>(std::move(texts)); }

std::vector<std::string> known_roots() {
  std::vector<std::string> out;
  for (auto k : {uf::Known::desktop, uf::Known::documents, uf::Known::downloads, uf::Known::pictures}) {
    auto p = uf::known_folder(k);
    if (!p) continue;
    std::string s = qm::utf16_to_utf8(*p);
    if (qm::utf8_to_utf16(s) != *p) continue;  // not valid UTF-16
    out.push_back(std::move(s));
  }
  return out;
}

std::string fold_path(std::string_view p) {
  std::string s(p);
  for (auto& c : s) {
    if (c == '/') c = '\\';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool is_under_root(std::string_view n, std::string_view r) {
  r = drop_verbatim_disk(r);
  while (!r.empty() && r.back() == '\\') r.remove_suffix(1);
  if (r.empty()) return false;
  return n == r || (n.size() > r.size() && n.starts_with(r) && n[r.size()] == '\\');
}

std::optional<std::string> resolve_path(std::string_view requested, const std::vector<std::string>& roots) {
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return std::nullopt;
  std::string folded = fold_path(requested);
  std::string_view n = drop_verbatim_disk(folded);
  if (n.starts_with("\\\\")) {
    bool network_root = std::any_of(roots.begin(), roots.end(), [](const std::string& r) {
      return r.size() >= 2 && fold_path(r).starts_with("\\\\");
    });
    if (!network_root) return std::nullopt;
    if (n.size() > 3 && (n.starts_with("\\\\?\\") || n.starts_with("\\\\.\\"))) return std::nullopt;
  }
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i] == ':' && i != 1) return std::nullopt;
  bool inside = false;
  for (const auto& root : roots) {
    std::string r = fold_path(root);
    if (is_under_root(n, r)) {
      inside = true;
      break;
    }
    if (drop_verbatim_disk(r).starts_with("\\\\")) continue;  // never opened: it may be a network path
    if (auto c = canonical_of(root); c && is_under_root(n, fold_path(qm::utf16_to_utf8(*c)))) {
      inside = true;
      break;
    }
  }
  if (!inside) return std::nullopt;
  if (has_parent_component(requested)) return std::nullopt;
  auto target = canonical_of(requested);
  if (!target) return std::nullopt;
  for (const auto& root : roots) {
    auto c = canonical_of(root);
    if (c && starts_with_components(*target, *c)) return qm::utf16_to_utf8(*target);
  }
  return std::nullopt;
}

std::string list_folder(std::uint64_t id, std::string_view requested, const std::vector<std::string>& roots) {
  if (requested.empty()) {
    json entries = json::array();
    for (const auto& r : roots) {
      std::string_view trimmed = r;
      while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.remove_suffix(1);
      auto cut = trimmed.find_last_of("\\/");
      std::string name(cut == std::string_view::npos ? std::string_view{} : trimmed.substr(cut + 1));
      if (name.empty() || name.find(':') != std::string::npos || !qm::is_valid_utf8(name)) name = "Folder";
      entries.push_back(json{{"dir", true}, {"mtime", 0}, {"n", name}, {"path", r}, {"size", 0}});
    }
    return json_text::compact(json{{"entries", entries}, {"id", id}, {"path", ""}, {"t", "dir"}});
  }
  auto canon = resolve_path(requested, roots);
  if (!canon) return dir_error(id, requested);
  json folders = json::array(), plain = json::array();
  std::size_t count = 0;
  auto wide = qm::utf8_to_utf16(*canon);
  std::string shown = shown_path(*canon);
  auto listed = platform::user_files::enumerate(wide, [&](const uf::Entry& e) {
    std::uint64_t size = (std::uint64_t{e.size_high} << 32) | e.size_low;
    std::string name = qm::utf16_to_utf8(e.name);
    bool dir = is_real_folder(e.attributes, e.reparse_tag);
    std::string full = shown;
    if (full.empty() || full.back() != '\\') full += '\\';
    full += name;
    json j{{"dir", dir}, {"mtime", unix_seconds(e.write_time)}, {"n", name}, {"path", full}, {"size", size}};
    (dir ? folders : plain).push_back(std::move(j));
    return ++count < 200;
  });
  if (!listed) return dir_error(id, shown);
  std::stable_sort(folders.begin(), folders.end(), entry_name_less);
  std::stable_sort(plain.begin(), plain.end(), entry_name_less);
  for (auto& f : plain) folders.push_back(std::move(f));
  return json_text::compact(json{{"entries", folders}, {"id", id}, {"path", shown}, {"t", "dir"}});
}

std::unique_ptr<Replies> send_file(std::uint64_t id, std::string_view requested, const std::vector<std::string>& roots) {
  auto one = [](std::string t) { return std::make_unique<List>(std::vector<std::string>{std::move(t)}); };
  auto canon = resolve_path(requested, roots);
  if (!canon) return one(file_error(id));
  auto wide = qm::utf8_to_utf16(*canon);
  auto a = uf::attributes(wide);
  if (!a || (a->attributes & uf::kAttrDirectory) ||
      ((a->attributes & uf::kAttrReparse) && (a->reparse_tag & uf::kNameSurrogateBit)))
    return one(file_error(id));
  std::string name = last_component(*canon);
  if (name.empty() || !qm::is_valid_utf8(name)) name = "file";
  if (a->size > kMaxFile)
    return one(json_text::compact(json{{"error", "large"}, {"id", id}, {"name", name}, {"size", a->size}, {"t", "file"}}));
  auto reader = uf::open_read(wide);
  if (!reader) return one(file_error(id, name));
  if (a->size == 0)
    return one(json_text::compact(json{{"b64", ""}, {"id", id}, {"last", true}, {"name", name}, {"seq", 0}, {"t", "file"}}));
  return std::make_unique<Download>(id, std::move(name), a->size, std::move(*reader));
}

}  // namespace files

namespace services {

std::unique_ptr<files::Replies> handle_file_request(std::string_view text) {
  auto j = json_text::parse_outside(text);
  if (!j.is_object()) return nullptr;
  auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return nullptr;
  const auto& kind = t->get_ref<const std::string&>();
  if (kind != "dir" && kind != "get" && kind != "open") return nullptr;
  std::uint64_t id = 0;
  if (auto i = j.find("id"); i != j.end() && i->is_number_unsigned()) id = i->get<std::uint64_t>();
  std::string path;
  if (auto p = j.find("path"); p != j.end() && p->is_string()) path = p->get<std::string>();
  auto roots = files::known_roots();
  if (kind == "get") return files::send_file(id, path, roots);
  std::string reply = kind == "dir" ? files::list_folder(id, path, roots) : files::open_file(id, path, roots);
  return files::reply_list({std::move(reply)});
}

}  // namespace services
