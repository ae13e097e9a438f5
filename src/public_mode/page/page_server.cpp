// The page's listener and its connections: headers first, the guard, then
// the body within its limit, then the route.
#include <boost/beast/core.hpp>
#include <atomic>
#include <chrono>

#include "base/log.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "platform/held_connections.hpp"
#include "platform/peer_user.hpp"
#include "src/public_mode/page/page.hpp"

namespace public_mode {
namespace {

namespace beast = boost::beast;
using tcp = qm::asio::ip::tcp;

// A local program that opens a connection and then stalls does not keep it.
constexpr auto IDLE_LIMIT = std::chrono::seconds(30);

// How many connections of this user's the page holds at once; past it the
// oldest idle one goes for each new one. Besides them, how many may wait for
// their owner check; while that many wait the page accepts no more. Where a
// check waits for the request, how many may wait for theirs; past it the
// oldest of them goes.
constexpr std::size_t HELD_LIMIT = 128;
constexpr std::size_t UNCHECKED_LIMIT = 1024;
constexpr std::size_t UNASKED_LIMIT = 64;

using Held = platform::peer_user::HeldConnections;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  Held::Entry held;
  bool checked = false;  // on the connection's strand
};

// A caller that goes while its check is under way leaves no one to answer:
// its connection is closed at once and makes room for another, so a burst of
// connects that close costs no more than the checks that end.
void close_when_caller_goes(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Held>& held) {
  conn->stream.socket().async_wait(
      tcp::socket::wait_read, [h = std::weak_ptr<Held>(held), c = std::weak_ptr<Conn>(conn)](qm::error_code ec) {
        auto held = h.lock();
        auto live = c.lock();
        if (ec || !held || !live || live->checked || !platform::peer_user::caller_gone(live->stream.socket())) return;
        held->drop_unchecked(live->held);
        platform::peer_user::close_unanswered(live->stream.socket());
      });
}

// A connection whose account cannot be told is closed; the log says why once.
void note_unknown_owner(const std::string& why) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    qm::err_line("The local page cannot tell which program is connecting (" + why +
                 "), so it closes such connections.");
}

bool nothing_received(tcp::socket& s, const beast::flat_buffer& buf) {
  qm::error_code ec;
  return buf.size() == 0 && s.available(ec) == 0;
}

bool expects_continue(const http::request_header<>& head) {
  auto it = head.find(http::field::expect);
  return it != head.end() && qm::ascii_lower(qm::trim(std::string_view(it->value().data(), it->value().size()))) ==
                                 "100-continue";
}

qm::Task<bool> send(beast::tcp_stream& stream, PageResponse res, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  stream.expires_after(IDLE_LIMIT);
  qm::error_code ec;
  co_await http::async_write(stream, res, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

qm::Task<void> serve_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Held> held,
                                std::shared_ptr<platform::peer_user::OwnerChecks> owners,
                                std::shared_ptr<const PageRouter> router) {
  beast::tcp_stream& stream = conn->stream;
  // 127.0.0.1 is shared by every account signed in on this computer; the
  // page and its key are for this account's programs alone. A caller whose
  // owner cannot be told is refused too, at once (or, where a lookup costs
  // the whole table, once its request has come).
  if (platform::peer_user::WAIT_FOR_THE_REQUEST) {
    const bool head = co_await platform::peer_user::request_head_arrived(stream.socket(), IDLE_LIMIT);
    if (!head || !co_await held->add_unchecked(conn->held)) {
      held->drop_unchecked(conn->held);
      platform::peer_user::close_unanswered(stream.socket());
      co_return;
    }
  }
  close_when_caller_goes(conn, held);
  auto same = co_await owners->check(stream.socket());
  conn->checked = true;
  if (!stream.socket().is_open()) co_return;  // closed meanwhile
  if (!same) note_unknown_owner(same.error().text);
  if (!same || !*same || !held->admit(conn->held)) {
    // Another account's, or every held connection is in the middle of a
    // request: no answer.
    platform::peer_user::close_unanswered(stream.socket());
    co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    // The limit is applied once the guard has passed, so a refused request
    // gets the refusal rather than a size complaint.
    parser.body_limit(boost::none);
    stream.expires_after(IDLE_LIMIT);
    // One whose request has begun to arrive is not closed to make room.
    held->set_idle(conn->held, nothing_received(stream.socket(), buf));
    qm::error_code ec;
    co_await http::async_read_header(stream, buf, parser, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
    held->set_idle(conn->held, false);
    if (ec) break;
    const auto& head = parser.get();
    if (auto refusal = page_guard(head)) {
      // The rest of the request is not read, so the connection ends here.
      co_await send(stream, std::move(*refusal), false);
      break;
    }
    auto length = parser.content_length();
    bool too_long = length && *length > PAGE_BODY_LIMIT;
    if (!too_long) {
      parser.body_limit(PAGE_BODY_LIMIT);
      stream.expires_after(IDLE_LIMIT);
      if (expects_continue(head) && !parser.is_done()) {
        // The caller waits for this before it sends the body.
        http::response<http::empty_body> go_on(http::status::continue_, 11);
        co_await http::async_write(stream, go_on, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await http::async_read(stream, buf, parser, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      if (ec == http::error::body_limit)
        too_long = true;
      else if (ec)
        break;
    }
    if (too_long) {
      PageResponse res =
          text_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
      add_security_headers(res);
      co_await send(stream, std::move(res), false);
      break;
    }
    PageRequest req = parser.release();
    bool head_only = req.method() == http::verb::head;
    PageResponse res = co_await page_dispatch(req, *router);
    if (head_only) {
      // The headers of the GET answer, its length among them, and no body.
      auto n = res.body().size();
      res.body().clear();
      res.content_length(n);
      res.keep_alive(req.keep_alive());
      stream.expires_after(IDLE_LIMIT);
      co_await http::async_write(stream, res, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) break;
      continue;
    }
    bool more = co_await send(stream, std::move(res), req.keep_alive());
    if (!more) break;
  }
  qm::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

qm::Result<tcp::acceptor> bind_page_listener(qm::asio::any_io_executor ex, std::uint16_t port) {
  tcp::acceptor listener(ex);
  // Exclusive use, so no program of another account can bind the address
  // beside ours and receive the page's requests.
  if (qm::error_code ec = platform::peer_user::listen_loopback(listener, port))
    return qm::fail(platform::peer_user::listen_error_text(ec));
  return listener;
}

namespace {

// What every accept of the page shares.
struct Listening {
  Listening(tcp::acceptor a, PageRouter router, qm::asio::any_io_executor ex)
      : listener(std::move(a)),
        router(std::make_shared<const PageRouter>(std::move(router))),
        held(std::make_shared<Held>(HELD_LIMIT, UNCHECKED_LIMIT, UNASKED_LIMIT)),
        owners(std::make_shared<platform::peer_user::OwnerChecks>(ex)) {}
  tcp::acceptor listener;  // used on the accepts' strand only
  std::shared_ptr<const PageRouter> router;
  std::shared_ptr<Held> held;
  std::shared_ptr<platform::peer_user::OwnerChecks> owners;
};

qm::Task<void> accept_connections(std::shared_ptr<Listening> l, qm::asio::any_io_executor ex) {
  for (;;) {
    qm::error_code ec;
    // Each connection on a strand of its own, its socket and timers with it.
    auto conn = qm::own_strand(ex);
    tcp::socket s(conn);
    co_await l->listener.async_accept(s, qm::asio::redirect_error(qm::asio::use_awaitable, ec));
    if (ec) {
      if (ec == qm::asio::error::operation_aborted || !l->listener.is_open()) co_return;
      // Out of descriptors, say: try again a little later, not at once.
      qm::asio::steady_timer pause(co_await qm::asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(qm::asio::redirect_error(qm::asio::use_awaitable, ec));
      continue;
    }
    platform::keep_socket_from_children(s);
    // (Where the check waits for the request, that wait sees a caller that
    // went, at no further cost.)
    if (!platform::peer_user::WAIT_FOR_THE_REQUEST && platform::peer_user::caller_gone(s)) {
      platform::peer_user::close_unanswered(s);
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(s));
    c->held.close = [w = std::weak_ptr<Conn>(c)] {
      if (auto live = w.lock())
        qm::asio::post(live->stream.get_executor(), [live] {
          // One of this user's ends as usual; one whose owner is not known
          // yet has been answered nothing.
          qm::error_code ignored;
          if (live->checked)
            live->stream.socket().close(ignored);
          else
            platform::peer_user::close_unanswered(live->stream.socket());
        });
    };
    if (platform::peer_user::WAIT_FOR_THE_REQUEST ? !l->held->add_unasked(c->held)
                                                  : !co_await l->held->add_unchecked(c->held))
      co_return;
    qm::asio::co_spawn(conn, serve_connection(std::move(c), l->held, l->owners, l->router), qm::asio::detached);
  }
}

}  // namespace

qm::Task<void> page_server_task(tcp::acceptor listener, PageRouter router) {
  auto ex = co_await qm::asio::this_coro::executor;
  // Several accepts wait at once where one accept costs a few calls to
  // Wine's server: one at a time falls behind a program that does nothing
  // but connect, and this user's caller waits behind thousands in the
  // system's queue. They take turns on one strand; each ends when the
  // listener does.
  auto strand = qm::own_strand(ex);
  auto l = std::make_shared<Listening>(std::move(listener), std::move(router), ex);
  for (int i = 1; i < platform::peer_user::ACCEPTS_AT_ONCE; ++i)
    qm::asio::co_spawn(strand, accept_connections(l, ex), qm::asio::detached);
  co_await qm::asio::co_spawn(strand, accept_connections(l, ex), qm::asio::use_awaitable);
}

}  // namespace public_mode
