#include "src/door/door.hpp"

#include <boost/beast/core.hpp>
#include <array>
#include <atomic>
#include <sstream>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/json_text.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "platform/held_connections.hpp"
#include "platform/peer_user.hpp"
#include "src/door/body.hpp"
#include "src/door/server.hpp"
#include "src/agent/vellact.hpp"

namespace door {

namespace beast = boost::beast;
using tcp = qm::asio::ip::tcp;
using namespace std::chrono_literals;

// ---- replies ----

Reply json_body_reply(unsigned status, std::string body) {
  Reply r(static_cast<http::status>(status), 11);
  r.set(http::field::content_type, "application/json; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  r.body() = std::move(body);
  return r;
}

Reply json_reply(unsigned status, std::string_view message) {
  std::string b = "{\"error\":";
  json_text::append_quoted(b, message);
  b += ",\"ok\":false}";
  return json_body_reply(status, std::move(b));
}
Reply json_reply(const Refusal& r) { return json_reply(r.status, r.text); }
Reply ok_reply() { return json_body_reply(200, "{\"ok\":true}"); }

Reply plain_reply(unsigned status, std::string text) {
  Reply r(static_cast<http::status>(status), 11);
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(text);
  return r;
}

namespace {

// ---- the guard ----

bool usable(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

std::optional<std::string> header(const Request& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  if (!usable(v)) return std::nullopt;
  return std::string(v);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Reply refuse(unsigned status) { return json_body_reply(status, "{\"ok\":false}"); }

void add_cors(Reply& res, const std::optional<std::string>& origin) {
  if (!origin || !origin_allowed(*origin)) return;
  res.set(http::field::access_control_allow_origin, *origin);
  res.set(http::field::vary, "Origin");
}

bool loopback_caller(const tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6() == qm::asio::ip::address_v6::loopback();
}

// The token step: "Bearer " or "bearer ", then the token in constant time.
bool token_ok(const Request& req, const std::string& token) {
  const std::string value = header(req, http::field::authorization).value_or("");
  std::string copy(trim_ascii(value));
  if (copy.size() < 7 || !(copy.starts_with("Bearer ") || copy.starts_with("bearer "))) return false;
  std::string_view presented = trim_ascii(std::string_view(copy).substr(7));
  return same_secret(presented, token);
}

}  // namespace

bool host_allowed(std::string_view host) {
  host = trim_ascii(host);
  if (host.empty()) return false;
  std::string_view part;
  if (host.front() == '[') {
    auto rest = host.substr(1);
    part = rest.substr(0, rest.find(']'));
  } else {
    part = host.substr(0, host.find(':'));
  }
  return part == "::1" || part == "127.0.0.1" || qm::ascii_lower(part) == "localhost";
}

bool origin_allowed(std::string_view origin) {
  origin = trim_ascii(origin);
  if (origin.size() < 7) return false;
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  return host_allowed(rest.substr(0, rest.find('/')));
}

// ---- the server ----

// How many connections of this user's the door holds at once; past it the
// oldest idle one goes for each new one. Besides them, how many may wait for
// their owner check; while that many wait the door accepts no more. Where a
// check waits for the request, how many may wait for theirs; past it the
// oldest of them goes.
constexpr std::size_t HELD_LIMIT = 256;
constexpr std::size_t UNCHECKED_LIMIT = 1024;
constexpr std::size_t UNASKED_LIMIT = 64;
constexpr int ACCEPTS = platform::peer_user::ACCEPTS_AT_ONCE;

// A caller whose account cannot be told is refused; the log says why once.
void note_unknown_owner(const std::string& why) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    qm::err_line("The program door cannot tell which program is calling (" + why +
                 "), so it refuses such calls.");
}

bool nothing_received(tcp::socket& s, const beast::flat_buffer& buf) {
  qm::error_code ec;
  return buf.size() == 0 && s.available(ec) == 0;
}

bool expects_continue(const Request& head) {
  auto it = head.find(http::field::expect);
  return it != head.end() && qm::ascii_lower(qm::trim(std::string_view(it->value().data(), it->value().size()))) ==
                                 "100-continue";
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    platform::peer_user::HeldConnections::Entry held;
    bool checked = false;  // on the connection's strand
  };

  Server(tcp::acceptor a, std::shared_ptr<DoorState> st)
      : acceptor_(std::move(a)),
        accept_strand_(qm::own_strand(acceptor_.get_executor())),
        state_(std::move(st)),
        owners_(acceptor_.get_executor()) {
    for (auto& r : door_routes()) routes_[r.path].push_back(std::move(r));
  }

  // Several accepts wait at once: under Wine each is a few calls to its
  // server, one after the other, and one at a time they fall behind a
  // program that does nothing but connect, leaving this user's caller behind
  // thousands in the system's queue.
  qm::Task<void> run() {
    auto ex = co_await qm::asio::this_coro::executor;
    {
      std::lock_guard lk(mu_);
      accepting_ = ACCEPTS;
    }
    for (int i = 0; i < ACCEPTS; ++i)
      qm::asio::co_spawn(accept_strand_, accept_loop(shared_from_this(), ex), qm::asio::detached);
    co_return;
  }

  static qm::Task<void> accept_loop(std::shared_ptr<Server> self, qm::asio::any_io_executor ex) {
    co_await self->accept_connections(self, ex);
    std::lock_guard lk(self->mu_);
    if (--self->accepting_ == 0) self->accept_ended_ = true;
  }

  qm::Task<void> accept_connections(std::shared_ptr<Server> self, qm::asio::any_io_executor ex) {
    for (;;) {
      auto conn_ex = qm::own_strand(ex);
      tcp::socket s(conn_ex);
      qm::error_code ec;
      co_await acceptor_.async_accept(s, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      if (ec) {
        if (stopping() || !acceptor_.is_open()) break;
        qm::asio::steady_timer pause(ex, 100ms);
        co_await pause.async_wait(qm::asio::redirect_error(qm::asio::use_awaitable, ec));
        continue;
      }
      platform::keep_socket_from_children(s);
      // (Where the check waits for the request, that wait sees a caller
      // that went, at no further cost.)
      if (!platform::peer_user::WAIT_FOR_THE_REQUEST && platform::peer_user::caller_gone(s)) {
        platform::peer_user::close_unanswered(s);
        continue;
      }
      auto conn = std::make_shared<Conn>(std::move(s));
      conn->held.close = [w = std::weak_ptr<Conn>(conn)] {
        if (auto c = w.lock())
          qm::asio::post(c->stream.get_executor(), [c] {
            // One of this user's ends as usual; one whose owner is not known
            // yet has been answered nothing.
            qm::error_code ignored;
            if (c->checked)
              c->stream.socket().close(ignored);
            else
              platform::peer_user::close_unanswered(c->stream.socket());
          });
      };
      const bool taken = platform::peer_user::WAIT_FOR_THE_REQUEST ? !stopping() && held_.add_unasked(conn->held)
                                                                   : !stopping() && co_await held_.add_unchecked(conn->held);
      if (!taken) {
        conn->stream.socket().close(ec);
        break;
      }
      qm::asio::co_spawn(conn_ex, serve_connection(self, conn), qm::asio::detached);
    }
  }

  // Stops accepting at once, closes idle connections and lets the busy ones
  // finish their request. Any thread.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    auto self = shared_from_this();
    qm::asio::post(accept_strand_, [self] {
      qm::error_code ignored;
      self->acceptor_.close(ignored);
    });
    held_.stop();
  }

  bool finished() {
    {
      std::lock_guard lk(mu_);
      if (!accept_ended_) return false;
    }
    return held_.empty();
  }

 private:
  bool stopping() {
    std::lock_guard lk(mu_);
    return stopping_;
  }

  static qm::Task<void> serve_connection(std::shared_ptr<Server> self, std::shared_ptr<Conn> conn) {
    // 127.0.0.1 is shared by every account on this computer; the door is for
    // this account's programs. Another account's caller is answered at once,
    // before it sends anything (or, where a lookup costs the whole table,
    // once its request has come), and does not keep the connection.
    if (platform::peer_user::WAIT_FOR_THE_REQUEST) {
      const bool head = co_await platform::peer_user::request_head_arrived(conn->stream.socket(), 30s);
      if (!head || !co_await self->held_.add_unchecked(conn->held)) {
        self->held_.drop_unchecked(conn->held);
        platform::peer_user::close_unanswered(conn->stream.socket());
        co_return;
      }
    }
    close_when_caller_goes(self, conn);
    auto same = co_await self->owners_.check(conn->stream.socket());
    conn->checked = true;
    if (!conn->stream.socket().is_open()) co_return;  // closed meanwhile
    if (!same) note_unknown_owner(same.error().text);
    if (!same || !*same) {
      refuse_at_once(*conn);
      co_return;
    }
    if (!self->held_.admit(conn->held)) {
      // Every held connection is in the middle of a request.
      qm::error_code ignored;
      conn->stream.socket().close(ignored);
      co_return;
    }
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // The size is judged once the route is known (413 after the guard).
      parser.body_limit(boost::none);
      // Idle first, then the stop test: a stop in between sees the
      // connection idle and closes it. One whose request has begun to
      // arrive is not idle: it is not closed to make room.
      self->held_.set_idle(conn->held, nothing_received(conn->stream.socket(), buf));
      if (self->stopping()) break;
      // A program that connects and sends nothing does not keep the
      // connection for ever.
      conn->stream.expires_after(30s);
      qm::error_code ec;
      co_await http::async_read_header(conn->stream, buf, parser, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      self->held_.set_idle(conn->held, false);
      if (ec) break;
      bool body_read = parser.is_done();
      Reply res = co_await self->respond(*conn, buf, parser, body_read);
      const bool keep = parser.get().keep_alive() && body_read && !self->stopping();
      res.keep_alive(keep);
      if (res.find(http::field::content_length) == res.end()) res.prepare_payload();
      conn->stream.expires_after(30s);
      co_await http::async_write(conn->stream, res, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      if (ec) break;
      if (!body_read) {
        // What the caller still sends is read and dropped for a little while,
        // so that the answer is not lost to a reset.
        conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        conn->stream.expires_after(2s);
        static constexpr std::size_t drain_limit = 8u << 20;
        std::vector<char> sink(64 * 1024);
        for (std::size_t drained = buf.size(); !ec && drained < drain_limit;)
          drained += co_await conn->stream.async_read_some(qm::asio::buffer(sink),
                                                           qm::asio::redirect_error(qm::asio::use_awaitable, ec));
        break;
      }
      if (!keep) break;
    }
    qm::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
  }

  // A caller that goes while its check is under way leaves no one to
  // answer: its connection is closed at once and makes room for another, so
  // a burst of connects that close costs no more than the checks that end.
  static void close_when_caller_goes(const std::shared_ptr<Server>& self, const std::shared_ptr<Conn>& conn) {
    conn->stream.socket().async_wait(
        tcp::socket::wait_read, [server = std::weak_ptr<Server>(self), c = std::weak_ptr<Conn>(conn)](qm::error_code ec) {
          auto s = server.lock();
          auto live = c.lock();
          if (ec || !s || !live || live->checked || !platform::peer_user::caller_gone(live->stream.socket())) return;
          s->held_.drop_unchecked(live->held);
          platform::peer_user::close_unanswered(live->stream.socket());
        });
  }

  // The refusal, sent without waiting for the request: it fits the socket's
  // buffer, so it goes out at once. What the caller has sent already is read
  // and dropped first, so that the close does not turn into a reset that
  // could lose the answer.
  static void refuse_at_once(Conn& conn) {
    static const std::string answer = [] {
      Reply r = refuse(403);
      r.keep_alive(false);
      r.prepare_payload();
      std::ostringstream out;
      out << r;
      return out.str();
    }();
    auto& s = conn.stream.socket();
    qm::error_code ec;
    s.non_blocking(true, ec);
    if (!ec) s.write_some(qm::asio::buffer(answer), ec);
    if (!ec) s.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; !ec && drained < 64 * 1024;) drained += s.read_some(qm::asio::buffer(sink), ec);
    qm::error_code ignored;
    s.close(ignored);
  }

  qm::Task<Reply> respond(Conn& conn, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
                          bool& body_read) {
    const Request& head = parser.get();
    std::string path(head.target().substr(0, head.target().find('?')));
    auto found = routes_.find(path);
    if (found == routes_.end()) {
      Reply r(http::status::not_found, 11);
      co_return r;
    }
    // The guard: a loopback caller of this user, this computer's origin and
    // host, then the token.
    qm::error_code ec;
    auto peer = conn.stream.socket().remote_endpoint(ec);
    if (ec || !loopback_caller(peer)) co_return refuse(403);
    const auto origin = header(head, http::field::origin);
    if (origin && !origin_allowed(*origin)) co_return refuse(403);
    const auto host = header(head, http::field::host);
    if (host && !host_allowed(*host)) co_return refuse(403);
    if (head.method() == http::verb::options) {
      Reply r(http::status::no_content, 11);
      if (origin) {
        add_cors(r, origin);
        r.set(http::field::access_control_allow_headers, "authorization, content-type");
        r.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      }
      co_return r;
    }
    if (state_->token.empty() || !token_ok(head, state_->token)) {
      Reply r = refuse(401);
      add_cors(r, origin);
      co_return r;
    }
    Reply res = co_await route(conn, found->second, buf, parser, body_read);
    add_cors(res, origin);
    co_return res;
  }

  qm::Task<Reply> route(Conn& conn, const std::vector<Route>& methods, beast::flat_buffer& buf,
                        http::request_parser<http::string_body>& parser, bool& body_read) {
    const Request& head = parser.get();
    const bool is_head = head.method() == http::verb::head;
    const http::verb wanted = is_head ? http::verb::get : head.method();
    const Route* r = nullptr;
    for (const auto& m : methods)
      if (m.method == wanted) r = &m;
    if (!r) {
      std::string allow;
      for (const auto& m : methods) {
        if (!allow.empty()) allow += ",";
        allow += m.method == http::verb::get ? "GET,HEAD" : std::string(http::to_string(m.method));
      }
      Reply res(http::status::method_not_allowed, 11);
      res.set(http::field::allow, allow);
      co_return res;
    }
    if (r->method == http::verb::post) {
      auto ct = head.find(http::field::content_type);
      std::string_view type = ct == head.end() ? std::string_view() : std::string_view(ct->value().data(), ct->value().size());
      if (!json_content_type(type)) co_return plain_reply(415, "Expected request with `Content-Type: application/json`");
      if (!body_read) {
        if (parser.content_length() && *parser.content_length() > MAX_BODY)
          co_return plain_reply(413, "Failed to buffer the request body: length limit exceeded");
        parser.body_limit(MAX_BODY);
        qm::error_code ec;
        conn.stream.expires_after(30s);
        if (expects_continue(head)) {
          // The caller waits for this before it sends the body.
          http::response<http::empty_body> go_on(http::status::continue_, 11);
          co_await http::async_write(conn.stream, go_on, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
          if (ec) co_return plain_reply(400, "Failed to buffer the request body: " + ec.message());
        }
        co_await http::async_read(conn.stream, buf, parser, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
        if (ec == http::error::body_limit)
          co_return plain_reply(413, "Failed to buffer the request body: length limit exceeded");
        if (ec) co_return plain_reply(400, "Failed to buffer the request body: " + ec.message());
        body_read = true;
      }
    }
    Reply res = co_await r->handler(state_, parser.get());
    if (is_head) {
      const auto n = res.body().size();
      res.body().clear();
      res.content_length(n);
    }
    co_return res;
  }

  tcp::acceptor acceptor_;
  qm::asio::any_io_executor accept_strand_;  // the accepts and the close of the acceptor
  std::shared_ptr<DoorState> state_;
  std::map<std::string, std::vector<Route>> routes_;
  std::mutex mu_;
  bool stopping_ = false;
  bool accept_ended_ = false;
  int accepting_ = 0;  // accept loops still running
  platform::peer_user::HeldConnections held_{HELD_LIMIT, UNCHECKED_LIMIT, UNASKED_LIMIT};
  platform::peer_user::OwnerChecks owners_;
};

}  // namespace door

namespace door {
namespace {

// Sends the stop when dropped.
struct Stopper {
  std::shared_ptr<Server> server;
  ~Stopper() {
    if (server) server->stop();
  }
};

std::mutex g_door_mu;  // the "door" lock
std::optional<DoorHandle> g_door;

// Input an agent's injector holds goes with the agent: giving its lock back
// lets the shared injector release what it holds for it.
void agent_gone(const std::string& agent) { input_lock::release(agent); }

// The pictures the agent actions make (the door's screenshot and website
// snapshots) show the agents' cursors.
std::vector<vellact::AgentCursor> agent_cursor_marks() {
  std::vector<vellact::AgentCursor> out;
  for (const auto& c : read_agent_cursors().cursors) out.push_back({c.x, c.y, c.colour});
  return out;
}

}  // namespace

qm::Result<DoorHandle> serve(tcp::acceptor listener, std::string token) {
  qm::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) return qm::fail(ec.message());
  const auto a = local.address();
  const bool loopback = a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127
                                  : a.is_v6() && a.to_v6() == qm::asio::ip::address_v6::loopback();
  if (!loopback) return qm::fail("the program door only listens on this computer");
  on_agent_gone(agent_gone);
  vellact::install_agent_cursors(agent_cursor_marks);
  auto state = std::make_shared<DoorState>();
  state->token = token;
  state->injector = input_lock::DoorInjector::create();
  auto ex = listener.get_executor();
  auto server = std::make_shared<Server>(std::move(listener), state);
  qm::asio::co_spawn(ex, server->run(), qm::asio::detached);
  DoorHandle h;
  auto stopper = std::make_shared<Stopper>();
  stopper->server = server;
  h.stop = std::move(stopper);
  h.server = server;
  h.token = std::move(token);
  h.port = local.port();
  return h;
}


namespace {

// Takes the running door off the list, stops it and gives its connections a
// little while to end; false when none ran.
qm::Task<bool> stop_running() {
  std::optional<DoorHandle> old;
  {
    std::lock_guard lk(g_door_mu);
    old.swap(g_door);
  }
  if (!old) co_return false;
  auto ex = co_await qm::asio::this_coro::executor;
  auto server = old->server;
  old.reset();  // sends the stop
  qm::asio::steady_timer t(ex);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!server_finished(*server) && std::chrono::steady_clock::now() < until) {
    t.expires_after(20ms);
    qm::error_code ec;
    co_await t.async_wait(qm::asio::redirect_error(qm::asio::use_awaitable, ec));
  }
  co_return true;
}

}  // namespace

qm::Task<void> start(bool agent, std::string token) {
  const bool on = agent && !token.empty();
  std::optional<std::string> running;
  {
    std::lock_guard lk(g_door_mu);
    if (g_door) running = g_door->token;
  }
  if (on && running && *running == token) co_return;
  auto ex = co_await qm::asio::this_coro::executor;
  if (co_await stop_running() && !on) qm::out_line("Programs on this computer are off.");
  if (!on) co_return;
  std::string error = "the program door needs a token";
  std::optional<DoorHandle> started;
  if (!token.empty()) {
    for (std::uint32_t port = FIRST_PORT; port <= LAST_PORT && !started; ++port) {
      // Each connection's strand comes from the listener's executor.
      tcp::acceptor listener(ex);
      auto ec = platform::peer_user::listen_loopback(listener, static_cast<std::uint16_t>(port));
      if (ec) {
        error = platform::peer_user::listen_error_text(ec);
        continue;
      }
      auto h = serve(std::move(listener), token);
      if (!h) {
        error = h.error().text;
        break;
      }
      started = std::move(*h);
    }
  }
  if (!started) {
    qm::err_line("Quillmere could not open the local program door: " + error);
    co_return;
  }
  qm::out_line("Programs on this computer can connect at http://127.0.0.1:" + std::to_string(started->port));
  std::optional<DoorHandle> dropped;
  {
    std::lock_guard lk(g_door_mu);
    dropped.swap(g_door);
    g_door = std::move(started);
  }
}

qm::Task<void> end() { (void)co_await stop_running(); }

bool server_finished(Server& s) { return s.finished(); }

std::optional<std::uint16_t> running_port() {
  std::lock_guard lk(g_door_mu);
  if (!g_door) return std::nullopt;
  return g_door->port;
}

}  // namespace door
