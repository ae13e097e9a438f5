#pragma once
// Inside the door: the shared state of one running door, the reply makers
// and the route table the server mounts.
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "src/door/agents.hpp"
#include "src/input/agent.hpp"

namespace door {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Reply = http::response<http::string_body>;

struct DoorState {
  std::string token;
  std::shared_ptr<input_lock::DoorInjector> injector;
};

Reply json_body_reply(unsigned status, std::string body);
// {"error":message,"ok":false}
Reply json_reply(unsigned status, std::string_view message);
Reply json_reply(const Refusal& r);
Reply ok_reply();
Reply plain_reply(unsigned status, std::string text);
// The reply for a lock code other than Granted.
Reply lock_error_reply(input_lock::InputLockResult r);

using Handler = std::function<qm::Task<Reply>(std::shared_ptr<DoorState>, const Request&)>;
struct Route {
  http::verb method;
  std::string path;
  Handler handler;
};
std::vector<Route> door_routes();

// The guard's pieces.
bool host_allowed(std::string_view host);
bool origin_allowed(std::string_view origin);

}  // namespace door
