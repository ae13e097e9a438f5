#include <algorithm>
#include <map>
#include <mutex>

#include "platform/user_files.hpp"

namespace platform::user_files {

namespace {

enum class Kind { folder, file, link };

struct Node {
  std::u16string name;
  Kind kind = Kind::folder;
  std::vector<std::unique_ptr<Node>> children;  // in enumeration order
  qm::Bytes content;
  std::u16string target;
  bool junction = false;
  std::uint64_t time = 0;
  bool refuse_enum = false;
  std::optional<std::size_t> fail_after;
};

struct World {
  std::mutex mu;
  std::optional<std::u16string> known[4];
  std::map<std::u16string, std::unique_ptr<Node>> roots;  // upper-case "C:" or "\\SRV\SHARE"
  std::vector<std::u16string> touched;
  std::intptr_t shell_answer = 42;
  std::vector<std::u16string> shell_calls;
};

World& world() {
  static World w;
  return w;
}

std::u16string upper(std::u16string_view s) {
  std::u16string o(s);
  for (auto& c : o)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return o;
}

bool is_device_name(std::u16string_view name) {
  auto dot = name.find(u'.');
  auto base = upper(name.substr(0, dot));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (const char16_t* d : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
    if (base == d) return true;
  if (base.size() == 4 && (base.starts_with(u"COM") || base.starts_with(u"LPT")) && base[3] >= u'1' && base[3] <= u'9')
    return true;
  return false;
}

struct Parsed {
  std::u16string root;  // upper-case key
  std::u16string root_text;  // as it is shown: "C:" or "UNC\srv\share"
  std::vector<std::u16string> parts;
};

std::vector<std::u16string> split(std::u16string_view s) {
  std::vector<std::u16string> out;
  std::u16string cur;
  for (char16_t c : s) {
    if (c == u'\\' || c == u'/') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::optional<Parsed> parse(std::u16string_view p) {
  Parsed r;
  bool verbatim = false, network = false;
  std::u16string_view rest;
  if (p.starts_with(u"\\\\?\\")) {
    verbatim = true;
    p.remove_prefix(4);
    if (upper(p.substr(0, 4)) == u"UNC\\") network = true, rest = p.substr(4);
  } else if (p.starts_with(u"\\\\")) {
    if (p.size() > 2 && (p[2] == u'.' || p[2] == u'?')) return std::nullopt;  // device namespace
    network = true, rest = p.substr(2);
  }
  std::vector<std::u16string> parts;
  if (network) {
    auto all = split(rest);
    if (all.size() < 2 || all[0].empty() || all[1].empty()) return std::nullopt;
    r.root = u"\\\\" + upper(all[0]) + u"\\" + upper(all[1]);
    r.root_text = u"UNC\\" + all[0] + u"\\" + all[1];
    parts.assign(all.begin() + 2, all.end());
  } else if (p.size() >= 2 && p[1] == u':' && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'))) {
    if (p.size() > 2 && p[2] != u'\\' && p[2] != u'/') return std::nullopt;  // drive-relative
    r.root = upper(p.substr(0, 2));
    r.root_text = r.root;
    parts = split(p.size() > 3 ? p.substr(3) : std::u16string_view{});
  } else {
    return std::nullopt;
  }
  for (auto& c : parts) {
    if (verbatim) {
      if (c.empty()) continue;
      r.parts.push_back(c);
      continue;
    }
    while (!c.empty() && (c.back() == u'.' || c.back() == u' ') && c != u"." && c != u"..") c.pop_back();
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      if (!r.parts.empty()) r.parts.pop_back();
      continue;
    }
    r.parts.push_back(c);
  }
  for (const auto& c : r.parts)
    if (c.find(u':') != std::u16string::npos || is_device_name(c)) return std::nullopt;
  return r;
}

Node* child(Node* n, std::u16string_view name) {
  auto u = upper(name);
  for (auto& c : n->children)
    if (upper(c->name) == u) return c.get();
  return nullptr;
}

struct Found {
  Node* node = nullptr;
  Parsed where;  // the real names
};

std::optional<Found> resolve(World& w, std::u16string_view path, bool follow_last, int depth = 0) {
  if (depth > 16) return std::nullopt;
  auto p = parse(path);
  if (!p) return std::nullopt;
  auto it = w.roots.find(p->root);
  if (it == w.roots.end()) return std::nullopt;
  Found f{it->second.get(), Parsed{p->root, p->root_text, {}}};
  for (std::size_t i = 0; i < p->parts.size(); ++i) {
    if (f.node->kind != Kind::folder) return std::nullopt;
    Node* c = child(f.node, p->parts[i]);
    if (!c) return std::nullopt;
    if (c->kind == Kind::link && (follow_last || i + 1 < p->parts.size())) {
      auto t = resolve(w, c->target, true, depth + 1);
      if (!t) return std::nullopt;
      f = *t;
      continue;
    }
    f.node = c;
    f.where.parts.push_back(c->name);
  }
  return f;
}

std::u16string text_of(const Parsed& p) {
  std::u16string s = u"\\\\?\\" + p.root_text;
  if (p.parts.empty()) return s + u"\\";
  for (const auto& c : p.parts) s += u"\\" + c;
  return s;
}

Node* make_path(World& w, std::u16string_view path) {
  auto p = parse(path);
  if (!p) return nullptr;
  auto& root = w.roots[p->root];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (const auto& c : p->parts) {
    Node* next = child(n, c);
    if (!next) {
      n->children.push_back(std::make_unique<Node>());
      next = n->children.back().get();
      next->name = c;
    }
    n = next;
  }
  return n;
}

std::uint32_t entry_attributes(World& w, const Node& n, std::uint32_t* tag) {
  *tag = 0;
  if (n.kind == Kind::folder) return kAttrDirectory;
  if (n.kind == Kind::file) return 0;
  *tag = n.junction ? 0xA0000003u : 0xA000000Cu;
  auto t = resolve(w, n.target, true);
  bool dir = n.junction || (t && t->node->kind == Kind::folder);
  return kAttrReparse | (dir ? kAttrDirectory : 0);
}

class MemReader final : public Reader {
 public:
  MemReader(qm::Bytes b, std::optional<std::size_t> fail_after) : b_(std::move(b)), fail_after_(fail_after) {}
  qm::Result<qm::Bytes> read(std::size_t max) override {
    if (fail_after_ && pos_ >= *fail_after_) return qm::fail("the read failed");
    std::size_t n = std::min(max, b_.size() - pos_);
    if (fail_after_) n = std::min(n, *fail_after_ - pos_);
    qm::Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  qm::Bytes b_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> fail_after_;
};

}  // namespace

std::optional<std::u16string> known_folder(Known k) {
  std::lock_guard lk(world().mu);
  return world().known[static_cast<int>(k)];
}

std::optional<std::u16string> canonical(std::u16string_view path) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  w.touched.emplace_back(path);
  auto f = resolve(w, path, true);
  if (!f) return std::nullopt;
  return text_of(f->where);
}

std::optional<Attributes> attributes(std::u16string_view path) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  w.touched.emplace_back(path);
  auto f = resolve(w, path, true);
  if (!f) return std::nullopt;
  Attributes a;
  a.attributes = f->node->kind == Kind::folder ? kAttrDirectory : 0;
  a.size = f->node->content.size();
  return a;
}

qm::Result<void> enumerate(std::u16string_view folder, const std::function<bool(const Entry&)>& each) {
  std::vector<Entry> entries;
  {
    auto& w = world();
    std::lock_guard lk(w.mu);
    w.touched.emplace_back(folder);
    auto f = resolve(w, folder, true);
    if (!f || f->node->kind != Kind::folder || f->node->refuse_enum) return qm::fail("the folder did not open");
    for (const auto& c : f->node->children) {
      Entry e;
      e.name = c->name;
      e.attributes = entry_attributes(w, *c, &e.reparse_tag);
      std::uint64_t size = c->kind == Kind::file ? c->content.size() : 0;
      e.size_high = static_cast<std::uint32_t>(size >> 32);
      e.size_low = static_cast<std::uint32_t>(size);
      e.write_time = c->time;
      entries.push_back(std::move(e));
    }
  }
  for (const auto& e : entries)
    if (!each(e)) break;
  return qm::ok();
}

qm::Result<std::unique_ptr<Reader>> open_read(std::u16string_view path) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  w.touched.emplace_back(path);
  auto f = resolve(w, path, true);
  if (!f || f->node->kind != Kind::file) return qm::fail("the file did not open");
  return std::unique_ptr<Reader>(std::make_unique<MemReader>(f->node->content, f->node->fail_after));
}

std::intptr_t shell_open(std::u16string_view path) {
  auto& w = world();
  std::lock_guard lk(w.mu);
  w.shell_calls.emplace_back(path);
  return w.shell_answer;
}

namespace standin {

void reset() {
  auto& w = world();
  std::lock_guard lk(w.mu);
  for (auto& k : w.known) k.reset();
  w.roots.clear();
  w.touched.clear();
  w.shell_answer = 42;
  w.shell_calls.clear();
}

void set_known(Known k, std::optional<std::u16string> path) {
  std::lock_guard lk(world().mu);
  world().known[static_cast<int>(k)] = std::move(path);
}

void add_folder(std::u16string_view path, std::uint64_t write_time) {
  std::lock_guard lk(world().mu);
  if (Node* n = make_path(world(), path)) n->time = write_time;
}

void add_file(std::u16string_view path, qm::Bytes content, std::uint64_t write_time) {
  std::lock_guard lk(world().mu);
  if (Node* n = make_path(world(), path)) {
    n->kind = Kind::file;
    n->content = std::move(content);
    n->time = write_time;
  }
}

void add_link(std::u16string_view path, std::u16string_view target, bool junction) {
  std::lock_guard lk(world().mu);
  if (Node* n = make_path(world(), path)) {
    n->kind = Kind::link;
    n->target = target;
    n->junction = junction;
  }
}

void refuse_enumeration(std::u16string_view path) {
  std::lock_guard lk(world().mu);
  if (Node* n = make_path(world(), path)) n->refuse_enum = true;
}

void fail_reads(std::u16string_view path, std::size_t after) {
  std::lock_guard lk(world().mu);
  if (Node* n = make_path(world(), path)) n->fail_after = after;
}

std::vector<std::u16string> touched() {
  std::lock_guard lk(world().mu);
  return world().touched;
}

void set_shell_answer(std::intptr_t v) {
  std::lock_guard lk(world().mu);
  world().shell_answer = v;
}

std::vector<std::u16string> shell_calls() {
  std::lock_guard lk(world().mu);
  return world().shell_calls;
}

}  // namespace standin

}  // namespace platform::user_files
