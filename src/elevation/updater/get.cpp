#include "src/elevation/updater/get.hpp"

#include <optional>

#include "base/text.hpp"
#include "src/site/site.hpp"

namespace updater {

std::optional<std::string> location_of(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  auto head = raw.substr(0, end);
  if (!qm::is_valid_utf8(head)) return std::nullopt;
  bool first = true;
  while (!head.empty()) {
    auto nl = head.find("\r\n");
    auto line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 2);
    if (first) {
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon != 8 || qm::ascii_lower(line.substr(0, 8)) != "location") continue;
    auto value = qm::trim(line.substr(colon + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

namespace {

// What the program file and its offer come from is the website's own
// service: another port of the same host is another service, which a
// redirect must not lead to. Moving from plain text to TLS on the schemes'
// own ports stays with that service.
std::optional<std::string> another_port(const public_mode::SiteAddress& from, std::string_view to_site) {
  auto to = public_mode::normalise_site(to_site);
  if (!to) return to.error().text;
  if (to->port == from.port) return std::nullopt;
  if (!from.tls && to->tls && from.port == 80 && to->port == 443) return std::nullopt;
  return "website redirected to another port";
}

}  // namespace

qm::Task<qm::Result<public_mode::HttpReply>> https_get(std::string site, std::string path, std::uint64_t body_limit,
                                                       std::chrono::steady_clock::duration total) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + total;
  for (int count = 0;; ++count) {
    if (count >= kMaxRequests) co_return qm::fail("website redirected too many times");
    auto addr = public_mode::normalise_site(site);
    if (!addr) co_return std::unexpected(addr.error());
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
      co_return qm::fail(qm::ErrorKind::timed_out, "the website did not answer in time");
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + addr->host_header + "\r\nConnection: close\r\n\r\n";
    public_mode::SiteLimits limits;
    limits.total = left;
    auto raw = co_await public_mode::site_request(site, request, static_cast<std::size_t>(body_limit + 65536), limits);
    if (!raw) co_return std::unexpected(raw.error());
    std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
    auto reply = public_mode::read_http_response(text);
    if (!reply) co_return std::unexpected(reply.error());
    auto s = reply->status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      auto location = location_of(text);
      if (!location) co_return std::unexpected(public_mode::http_error(s));
      auto next = public_mode::redirect_target(site, path, *location);
      if (!next) co_return std::unexpected(next.error());
      if (auto why = another_port(*addr, next->first)) co_return qm::fail(std::move(*why));
      site = std::move(next->first);
      path = std::move(next->second);
      continue;
    }
    if (reply->body.size() > body_limit) co_return qm::fail("response is too large");
    co_return std::move(*reply);
  }
}

}  // namespace updater
