#pragma once
// The local settings page on 127.0.0.1:18740: its router, the middleware
// every route runs behind, the server task, and the tray's command task.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/beast/http.hpp>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "src/tray/tray.hpp"

namespace public_mode {

struct AppState;
namespace http = boost::beast::http;

using PageRequest = http::request<http::string_body>;
using PageResponse = http::response<http::string_body>;
using PageHandler = std::function<qm::Task<PageResponse>(const PageRequest&, std::shared_ptr<AppState>)>;

struct PageRouter {
  std::map<std::pair<http::verb, std::string>, PageHandler> routes;
  std::shared_ptr<AppState> state;
};

// The page's routes, every one behind the middleware, with the state attached.
PageRouter page_router(std::shared_ptr<AppState> state);

// Refuses a request whose Host or Origin is not the page's own address and
// adds the page's headers to every answer.
qm::Task<PageResponse> page_middleware(const PageRequest& req, const PageRouter& router);

// Serves the page over HTTP/1.1 for the life of the process.
qm::Task<void> page_server_task(qm::asio::ip::tcp::acceptor listener, PageRouter router);

// Carries out each tray command until the channel closes.
qm::Task<void> command_task(qm::Chan<tray::TrayCommand> commands, std::shared_ptr<AppState> state);

// Switches sharing, saves, updates the tray and resets the link.
void set_sharing(bool on, AppState& state);

}  // namespace public_mode
