#pragma once
// The local settings page on 127.0.0.1:18740: its listener, its routes, the
// guard every request passes first, the form reader, the reply kinds and the
// tray's command task.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http.hpp>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "src/public_mode/link/neighbours.hpp"
#include "src/ui/tray/tray.hpp"

namespace public_mode {

struct AppState;
namespace http = boost::beast::http;

using PageRequest = http::request<http::string_body>;
using PageResponse = http::response<http::string_body>;

// A request body is read whole up to this many bytes.
inline constexpr std::size_t PAGE_BODY_LIMIT = 2097152;

// What the page's handlers reach besides the shared state.
struct PageEnv {
  std::shared_ptr<AppState> state;
  NeighboursPtr nb;
  // The port the program door listens on, while it runs.
  std::function<std::optional<std::uint16_t>()> door_port;
  // Maps the media port at the router now (nothing when a mapping is held);
  // the closing goes through the neighbours' router port.
  std::function<qm::Task<void>()> open_router_port;
  // Brings the program door in line with the settings after the settings
  // form (a new token or a switched "agent" takes effect at once).
  std::function<qm::Task<void>()> restart_door;
  // The built-in website endpoint the privacy-mode links point at.
  std::string guest_site = "https://quillmere.example";
};

// A handler gets the environment and, for POST, the whole body.
using PageHandler = std::function<qm::Task<PageResponse>(const PageEnv&, std::string body)>;

struct PageRoute {
  http::verb method = http::verb::post;  // GET routes answer HEAD too
  PageHandler handler;
};

struct PageRouter {
  std::map<std::string, PageRoute, std::less<>> routes;
  PageEnv env;
};

// The sixteen routes.
PageRouter page_router(PageEnv env);

// Binds 127.0.0.1 on the port for the page alone (exclusive use on Windows,
// so no other account's program can take the port over).
qm::Result<qm::asio::ip::tcp::acceptor> bind_page_listener(qm::asio::any_io_executor ex, std::uint16_t port);

// Serves the page over HTTP/1.1 until the listener closes, to programs of
// this computer's same account only.
qm::Task<void> page_server_task(qm::asio::ip::tcp::acceptor listener, PageRouter router);

// The guard of the request's headers: a refusal, or nothing when it may pass.
std::optional<PageResponse> page_guard(const http::request_header<>& req);
// A request whose headers passed the guard and whose body has been read:
// the UTF-8 check, the route (or 404 / 405) and the security headers.
qm::Task<PageResponse> page_dispatch(const PageRequest& req, const PageRouter& router);
// The five security headers, replacing any of the same name.
void add_security_headers(PageResponse& res);

bool host_ok(std::string_view text);
bool post_origin_ok(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site);

// Replies.
PageResponse refuse_page();
PageResponse html_reply(std::string html);
PageResponse redirect_home();
PageResponse text_reply(http::status st, std::string body);
// The one-line message page: the message, then a link back to "/" with the
// given words.
std::string message_page(std::string_view message, std::string_view link_words);

// The decoded value of the first field of that name in a URL-encoded body;
// empty when absent.
std::string form_field(std::string_view body, std::string_view name);
// The body's "k" against the page key, in constant time.
bool page_key_ok(const AppState& state, std::string_view body);

std::string html_escape(std::string_view text);
std::string sha256_hex(std::string_view bytes);

// Carries out each tray command until the channel closes.
qm::Task<void> command_task(qm::Chan<tray::TrayCommand> commands, PageEnv env);

// Switches sharing: the tray, the prompt's recent allowances, the held
// sessions when it goes off, the link.
void set_sharing(const PageEnv& env, bool on);

}  // namespace public_mode
