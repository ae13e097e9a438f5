// The guard in front of every route, the routing itself, the form reader and
// the reply kinds.
#include <openssl/sha.h>

#include "base/text.hpp"
#include "src/public_mode/link/signin.hpp"
#include "src/public_mode/page/page.hpp"
#include "src/public_mode/state/app_state.hpp"

namespace public_mode {

namespace {

std::string_view sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c > 126) return false;
  return true;
}

// The first header of that name, when it is visible ASCII.
std::optional<std::string_view> first_visible(const http::request_header<>& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  std::string_view v = sv(it->value());
  if (!visible_ascii(v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> trimmed_present(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string_view t = qm::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

bool fetch_site_same(std::optional<std::string_view> fs) { return !fs || *fs == "none" || *fs == "same-origin"; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool good = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; good && k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) good = false;
    if (good && n == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) good = false;
    }
    if (good && n == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) good = false;
    }
    if (good) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // A broken sequence counts as one bad unit: skip the lead byte and any
    // continuation bytes that belonged to it.
    ++i;
    if (n > 1)
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && n-- > 1) ++i;
  }
  return out;
}

const char* allowed_methods(http::verb m) { return m == http::verb::get ? "GET, HEAD" : "POST"; }

}  // namespace

bool host_ok(std::string_view text) {
  std::string t = qm::ascii_lower(qm::trim(text));
  const std::string port = std::to_string(PAGE_PORT);
  return t == "127.0.0.1:" + port || t == "localhost:" + port;
}

bool post_origin_ok(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site) {
  origin = trimmed_present(origin);
  fetch_site = trimmed_present(fetch_site);
  if (origin && *origin == "null") return fetch_site && *fetch_site == "same-origin";
  if (origin) {
    constexpr std::string_view scheme = "http://";
    if (origin->size() <= scheme.size() || origin->substr(0, scheme.size()) != scheme) return false;
    if (!host_ok(origin->substr(scheme.size()))) return false;
  }
  return fetch_site_same(fetch_site);
}

std::optional<PageResponse> page_guard(const http::request_header<>& req) {
  auto host = req.find(http::field::host);
  if (host == req.end() || !visible_ascii(sv(host->value())) || !host_ok(sv(host->value()))) return refuse_page();
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    if (!post_origin_ok(first_visible(req, "origin"), first_visible(req, "sec-fetch-site")))
      return refuse_page();
  }
  return std::nullopt;
}

void add_security_headers(PageResponse& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("x-frame-options", "DENY");
  res.set("x-content-type-options", "nosniff");
  res.set("referrer-policy", "same-origin");
  res.set("content-security-policy", "frame-ancestors 'none'; form-action 'self'; base-uri 'none'; object-src 'none'");
}

qm::Task<PageResponse> page_dispatch(const PageRequest& req, const PageRouter& router) {
  PageResponse res;
  std::string_view target = sv(req.target());
  std::string_view path = target.substr(0, target.find('?'));
  auto it = router.routes.find(path);
  if (it == router.routes.end()) {
    res = text_reply(http::status::not_found, "");
  } else {
    const PageRoute& route = it->second;
    bool head = req.method() == http::verb::head && route.method == http::verb::get;
    if (req.method() != route.method && !head) {
      res = text_reply(http::status::method_not_allowed, "");
      res.erase(http::field::content_type);
      res.set(http::field::allow, allowed_methods(route.method));
    } else if (!qm::is_valid_utf8(req.body())) {
      res = text_reply(http::status::bad_request,
                       "Request body didn't contain valid UTF-8: the body holds a byte sequence that is not UTF-8");
    } else {
      res = co_await route.handler(router.env, req.body());
    }
  }
  add_security_headers(res);
  co_return res;
}

PageResponse text_reply(http::status st, std::string body) {
  PageResponse r(st, 11);
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(body);
  return r;
}

PageResponse refuse_page() {
  PageResponse r = text_reply(http::status::forbidden, "Open this page at " + page_url());
  r.set(http::field::cache_control, "no-store");
  return r;
}

PageResponse html_reply(std::string html) {
  PageResponse r(http::status::ok, 11);
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.body() = std::move(html);
  return r;
}

PageResponse redirect_home() {
  PageResponse r(http::status::see_other, 11);
  r.set(http::field::location, "/");
  return r;
}

std::string message_page(std::string_view message, std::string_view link_words) {
  std::string s =
      "<!DOCTYPE html><html><body style=\"background:#12110f;color:#f4f1ea;font:16px sans-serif\"><p>";
  s += message;
  s += " <a href=\"/\" style=\"color:#f0d7b0\">";
  s += link_words;
  s += "</a>.</p></body></html>";
  return s;
}

std::string form_field(std::string_view body, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    std::string_view pair = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
    std::size_t eq = pair.find('=');
    if (pair.empty() || eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string value(pair.substr(eq + 1));
    for (char& c : value)
      if (c == '+') c = ' ';
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size()) {
        int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      out += value[i];
    }
    return lossy_utf8(out);
  }
  return {};
}

bool page_key_ok(const AppState& state, std::string_view body) {
  std::string k = form_field(body, "k");
  const std::string& key = state.page_key;
  if (k.size() != key.size() || key.size() != 64) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(k[i] ^ key[i]);
  return diff == 0;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return qm::to_hex(std::span<const std::uint8_t>(d, sizeof d));
}

}  // namespace public_mode
