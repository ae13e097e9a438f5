#include "ice/turn.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/log.hpp"
#include "ice/detail/sync.hpp"

namespace ice::turn {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// At most this many peers get a permission; the agent caps its remote
// candidates far below it.
constexpr std::size_t kMaxPeers = 256;
constexpr std::uint16_t kLastChannel = 0x4FFF;
constexpr std::uint32_t kUdpTransport = 17u << 24;
constexpr auto kCloseLimit = 2s;
constexpr auto kBindRetry = 1s;

std::unexpected<IceError> turn_fail(std::string text) { return ice_fail(IceErrorCode::Turn, std::move(text)); }

std::string attr_text(const stun::Attr* a) { return a ? std::string(a->value.begin(), a->value.end()) : std::string(); }

std::string long_term_key(const std::string& user, const std::string& realm, const std::string& password) {
  std::string in = user + ":" + realm + ":" + password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string_view method_name(std::uint16_t m) {
  switch (m) {
    case stun::kMethodAllocate: return "allocation";
    case stun::kMethodRefresh: return "refresh";
    case stun::kMethodCreatePermission: return "permission";
    case stun::kMethodChannelBind: return "channel binding";
    default: return "request";
  }
}

std::string refusal(std::uint16_t method, const stun::Message& m) {
  auto ec = stun::error_code(m);
  std::string out = "the relay refused the " + std::string(method_name(method));
  if (ec) {
    out += ": " + std::to_string(ec->first);
    if (!ec->second.empty()) out += " " + ec->second;
  }
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> split_server(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  auto digits = s.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return std::pair<std::string, std::uint16_t>(std::string(s.substr(0, colon)), static_cast<std::uint16_t>(port));
}

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The LIFETIME of an answer; `fallback` when it carries none.
std::chrono::seconds lifetime_of(const stun::Message& m, std::chrono::seconds fallback) {
  const stun::Attr* lt = m.get(stun::attr::kLifetime);
  if (!lt || lt->value.size() != 4) return fallback;
  return std::chrono::seconds(std::uint32_t(lt->value[0]) << 24 | std::uint32_t(lt->value[1]) << 16 |
                              std::uint32_t(lt->value[2]) << 8 | lt->value[3]);
}

// The relay candidate's socket: sends go to peers through the client, reads
// give what peers sent to the relayed address.
class RelayedConn final : public PacketConn {
 public:
  RelayedConn(ClientPtr c, SocketAddr local) : client_(std::move(c)), local_(local) {}
  qm::Task<qm::Result<void>> connect(SocketAddr) override { co_return qm::Result<void>{}; }
  qm::Task<qm::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto r = co_await client_->recv_from_peer(buf);
    if (!r) co_return std::unexpected(r.error().to_error());
    co_return r->first;
  }
  qm::Task<qm::Result<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf) override {
    auto r = co_await client_->recv_from_peer(buf);
    if (!r) co_return std::unexpected(r.error().to_error());
    co_return *r;
  }
  qm::Task<qm::Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return qm::fail("a relayed connection sends only to a named peer");
  }
  qm::Task<qm::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override {
    auto r = co_await client_->send_to_peer(data, to);
    if (!r) co_return std::unexpected(r.error().to_error());
    co_return *r;
  }
  qm::Result<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  qm::Task<qm::Result<void>> close() override {
    co_await client_->close();
    co_return qm::Result<void>{};
  }

 private:
  ClientPtr client_;
  SocketAddr local_;
};

}  // namespace

qm::Clock::Dur refresh_wait(std::chrono::seconds lifetime) {
  auto wait = lifetime > 120s ? lifetime - 60s : lifetime / 2;
  return qm::Clock::Dur(std::clamp<std::chrono::seconds>(wait, kMinRefresh, kMaxRefresh));
}

std::vector<std::uint8_t> channel_data(std::uint16_t channel, std::span<const std::uint8_t> data, bool padded) {
  std::size_t body = padded ? (data.size() + 3) & ~std::size_t(3) : data.size();
  std::vector<std::uint8_t> out(4 + body, 0);
  out[0] = std::uint8_t(channel >> 8);
  out[1] = std::uint8_t(channel);
  out[2] = std::uint8_t(data.size() >> 8);
  out[3] = std::uint8_t(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

std::optional<ChannelFrame> read_channel_data(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || (b[0] & 0xC0) != 0x40) return std::nullopt;
  std::uint16_t ch = rd16(b.data());
  std::size_t len = rd16(b.data() + 2);
  if (ch > kLastChannel || b.size() - 4 < len) return std::nullopt;
  return ChannelFrame{ch, b.subspan(4, len)};
}

struct Client::Pending {
  qm::Chan<stun::Message> reply;
  explicit Pending(asio::any_io_executor ex) : reply(ex, 1) {}
};

struct Client::Peer {
  std::optional<std::uint16_t> channel;
  bool ready = false;    // the server holds a permission (and the binding)
  bool binding = false;  // a request for it is under way
  qm::Clock::Mono bound{};
  qm::Clock::Mono retry{};
};

qm::Task<IceResult<ClientPtr>> create(ClientConfig config) {
  if (!config.conn) co_return turn_fail("no connection to the relay");
  if (!config.net) co_return turn_fail("no network handle");
  if (!config.clock) config.clock = &qm::real_clock();
  auto hp = split_server(config.turn_server);
  if (!hp) co_return turn_fail("bad relay address " + config.turn_server);
  auto local = config.conn->local_addr();
  if (!local) co_return ice_fail(local.error());
  const bool v4 = local->address().is_v4();
  auto resolved = co_await qm::within(*config.clock, kTransactionLimit, config.net->resolve(hp->first, hp->second));
  if (!resolved) co_return turn_fail("the relay's name did not resolve in time");
  if (!*resolved) co_return std::unexpected((*resolved).error());
  std::optional<IpAddr> ip;
  for (auto& a : **resolved)
    if (a.is_v4() == v4) {
      ip = a;
      break;
    }
  if (!ip) co_return turn_fail("the relay has no address of the connection's family");
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<Client>(std::move(config), SocketAddr(*ip, hp->second), ex);
}

Client::Client(ClientConfig config, SocketAddr server, asio::any_io_executor ex)
    : cfg_(std::move(config)), server_(server), ex_(ex), stop_(ex), inbound_(ex, kInboundQueue) {}

Client::~Client() = default;

bool Client::stream() const { return cfg_.conn->remote_addr().has_value(); }

std::optional<SocketAddr> Client::relayed() const {
  std::lock_guard lk(mu_);
  return relayed_;
}

std::chrono::seconds Client::lifetime() const {
  std::lock_guard lk(mu_);
  return lifetime_;
}

IceResult<void> Client::listen() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ice_fail(IceErrorCode::ErrClosed);
    if (listening_) return turn_fail("the relay client is already listening");
    listening_ = true;
  }
  asio::co_spawn(ex_, [self = shared_from_this()]() { return self->receive_loop(); }, asio::detached);
  return {};
}

qm::Task<void> Client::receive_loop() {
  std::vector<std::uint8_t> buf(kReadBuffer);
  auto conn = cfg_.conn;
  const bool framed = stream();
  for (;;) {
    auto r = co_await conn->recv_from(buf);
    if (!r) break;
    auto [n, from] = *r;
    if (!framed && from != server_) continue;
    handle(std::span<const std::uint8_t>(buf.data(), n));
  }
  // The connection is gone: nothing more will answer or arrive.
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : pending_) waiting.push_back(p);
    pending_.clear();
  }
  for (auto& p : waiting) p->reply.close();
  inbound_.close();
}

void Client::handle(std::span<const std::uint8_t> b) {
  if (auto cd = read_channel_data(b)) {
    std::optional<SocketAddr> peer;
    {
      std::lock_guard lk(mu_);
      auto it = channels_.find(cd->channel);
      if (it != channels_.end()) peer = it->second;
    }
    if (peer) inbound_.send({std::vector<std::uint8_t>(cd->data.begin(), cd->data.end()), *peer});
    return;
  }
  if (!stun::looks_like_stun(b)) return;
  auto m = stun::decode(b);
  if (!m) return;
  if (m->cls == stun::Class::success || m->cls == stun::Class::error) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(m->transaction_id);
      if (it != pending_.end()) p = it->second;
    }
    if (p) p->reply.send(std::move(*m));
    return;
  }
  if (m->cls == stun::Class::indication && m->method == stun::kMethodData) {
    auto peer = stun::xor_address(*m, stun::attr::kXorPeerAddress);
    const stun::Attr* data = m->get(stun::attr::kData);
    if (!peer || !data) return;
    inbound_.send({data->value, *peer});
  }
}

qm::Task<IceResult<void>> Client::send_raw(std::span<const std::uint8_t> b) {
  qm::Result<std::size_t> r = 0;
  if (stream()) r = co_await cfg_.conn->send(b);
  else r = co_await cfg_.conn->send_to(b, server_);
  if (!r) co_return ice_fail(r.error(), IceErrorCode::Io);
  co_return IceResult<void>{};
}

qm::Task<IceResult<stun::Message>> Client::transact(std::vector<std::uint8_t> msg, const stun::TransactionId& tid) {
  auto p = std::make_shared<Pending>(ex_);
  {
    std::lock_guard lk(mu_);
    if (closed_ && !relayed_) co_return ice_fail(IceErrorCode::ErrClosed);
    pending_[tid] = p;
  }
  auto& clock = clk();
  const auto end = clock.now() + kTransactionLimit;
  qm::Clock::Dur rto = cfg_.rto.count() > 0 ? cfg_.rto : qm::Clock::Dur(kDefaultRto);
  const bool retransmit = !stream();
  std::optional<stun::Message> got;
  bool gone = false;
  for (;;) {
    auto sent = co_await send_raw(msg);
    if (!sent) {
      std::lock_guard lk(mu_);
      pending_.erase(tid);
      co_return std::unexpected(sent.error());
    }
    auto now = clock.now();
    if (now >= end) break;
    auto wait = retransmit ? std::min<qm::Clock::Dur>(rto, end - now) : end - now;
    auto r = co_await (p->reply.recv() || clock.sleep_for(wait));
    if (r.index() == 0) {
      auto v = std::get<0>(std::move(r));
      if (v) got = std::move(*v);
      else gone = true;
      break;
    }
    if (clock.now() >= end) break;
    rto = std::min<qm::Clock::Dur>(rto * 2, kMaxRto);
  }
  {
    std::lock_guard lk(mu_);
    pending_.erase(tid);
  }
  if (got) co_return std::move(*got);
  if (gone) co_return turn_fail("the connection to the relay ended");
  co_return turn_fail("the relay did not answer");
}

template <class Fill>
qm::Task<IceResult<stun::Message>> Client::request(std::uint16_t method, Fill fill) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto tid = stun::new_transaction_id();
    stun::Builder b(method, stun::Class::request, tid);
    fill(b);
    std::string realm, nonce, key;
    {
      std::lock_guard lk(mu_);
      realm = realm_;
      nonce = nonce_;
      key = key_;
    }
    if (!cfg_.software.empty()) b.add_text(stun::attr::kSoftware, cfg_.software);
    if (!nonce.empty()) {
      b.add_text(stun::attr::kUsername, cfg_.username);
      b.add_text(stun::attr::kRealm, realm);
      b.add_text(stun::attr::kNonce, nonce);
      b.add_integrity(key);
    }
    auto r = co_await transact(b.bytes(), tid);
    if (!r) co_return r;
    if (r->cls == stun::Class::error) {
      auto ec = stun::error_code(*r);
      int code = ec ? ec->first : 0;
      const stun::Attr* rl = r->get(stun::attr::kRealm);
      const stun::Attr* nc = r->get(stun::attr::kNonce);
      // A first 401 names the realm and nonce to sign with; 438 a fresh
      // nonce. A 401 after we signed means the credentials are wrong.
      bool challenge = code == 401 && nonce.empty() && rl && nc;
      bool stale = code == 438 && nc;
      if (!challenge && !stale) co_return r;
      std::lock_guard lk(mu_);
      if (rl) {
        realm_ = cfg_.realm.empty() ? attr_text(rl) : cfg_.realm;
        key_ = long_term_key(cfg_.username, realm_, cfg_.password);
      }
      nonce_ = attr_text(nc);
      continue;
    }
    // Answers to signed requests must be signed with the same key: anything
    // else on the path could pose as the relay.
    if (!key.empty() && !stun::check_integrity(*r, key))
      co_return turn_fail("the relay's answer failed its integrity check");
    co_return r;
  }
  co_return turn_fail("the relay kept asking for new credentials");
}

qm::Task<IceResult<PacketConnPtr>> Client::allocate() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return ice_fail(IceErrorCode::ErrClosed);
    if (relayed_) co_return turn_fail("the relay client already holds an allocation");
  }
  auto r = co_await request(stun::kMethodAllocate,
                            [](stun::Builder& b) { b.add_u32(stun::attr::kRequestedTransport, kUdpTransport); });
  if (!r) co_return std::unexpected(r.error());
  if (r->cls != stun::Class::success) co_return turn_fail(refusal(stun::kMethodAllocate, *r));
  auto relayed = stun::xor_address(*r, stun::attr::kXorRelayedAddress);
  if (!relayed) co_return turn_fail("the relay's allocation carries no relayed address");
  auto life = lifetime_of(*r, kRequestedLifetime);
  // An allocation that lives no time at all is none; the relay keeps nothing
  // for us to refresh or give back.
  if (life == 0s) co_return turn_fail("the relay granted the allocation no lifetime");
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return ice_fail(IceErrorCode::ErrClosed);
    relayed_ = *relayed;
    lifetime_ = life;
  }
  asio::co_spawn(ex_, [self = shared_from_this()]() { return self->refresh_loop(); }, asio::detached);
  co_return std::make_shared<RelayedConn>(shared_from_this(), *relayed);
}

qm::Task<void> Client::refresh_loop() {
  for (;;) {
    auto r = co_await (stop_.recv() || clk().sleep_for(refresh_wait(lifetime())));
    if (r.index() == 0) co_return;
    auto m = co_await request(stun::kMethodRefresh, [](stun::Builder& b) {
      b.add_u32(stun::attr::kLifetime, static_cast<std::uint32_t>(kRequestedLifetime.count()));
    });
    std::string why;
    if (m && m->cls == stun::Class::success) {
      auto next = lifetime_of(*m, kRequestedLifetime);
      {
        std::lock_guard lk(mu_);
        lifetime_ = next;
      }
      if (next != 0s) continue;
      // A refresh granted no lifetime deletes the allocation on the relay.
      why = "the relay granted the refresh no lifetime";
    } else {
      why = m ? refusal(stun::kMethodRefresh, *m) : m.error().display();
    }
    // The allocation is lost: the relayed connection's readers learn it, and
    // the candidate fails like any other whose socket ended.
    qm::err_line("Quillmere: relay allocation at " + cfg_.turn_server + " ended: " + why);
    if (m) {
      // The relay's own answer says the allocation is gone: nothing is left
      // to give back at close.
      std::lock_guard lk(mu_);
      relayed_.reset();
    }
    inbound_.close();
    co_return;
  }
}

qm::Task<void> Client::bind_peer(SocketAddr peer) {
  std::optional<std::uint16_t> ch;
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) co_return;
    p = it->second;
    ch = p->channel;
  }
  // A channel binding installs the permission too; without a free channel
  // number the peer gets a plain permission and Send indications.
  IceResult<stun::Message> r = turn_fail("no request");
  if (ch) {
    r = co_await request(stun::kMethodChannelBind, [&](stun::Builder& b) {
      b.add_u32(stun::attr::kChannelNumber, std::uint32_t(*ch) << 16);
      b.add_xor_address(stun::attr::kXorPeerAddress, peer);
    });
  } else {
    r = co_await request(stun::kMethodCreatePermission,
                         [&](stun::Builder& b) { b.add_xor_address(stun::attr::kXorPeerAddress, peer); });
  }
  std::lock_guard lk(mu_);
  p->binding = false;
  if (r && r->cls == stun::Class::success) {
    p->ready = true;
    p->bound = clk().now();
  } else {
    p->retry = clk().now() + kBindRetry;
  }
}

qm::Task<IceResult<std::size_t>> Client::send_to_peer(std::span<const std::uint8_t> data, SocketAddr peer) {
  bool start = false, ready = false;
  std::optional<std::uint16_t> ch;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return ice_fail(IceErrorCode::ErrClosed);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
      if (peers_.size() >= kMaxPeers) co_return turn_fail("too many peers on one relay allocation");
      it = peers_.emplace(peer, std::make_shared<Peer>()).first;
      if (next_channel_ <= kLastChannel) {
        it->second->channel = next_channel_;
        channels_[next_channel_] = peer;
        ++next_channel_;
      }
    }
    auto& p = *it->second;
    auto now = clk().now();
    bool due = !p.ready || now - p.bound >= kPermissionRefresh;
    if (due && !p.binding && now >= p.retry) {
      p.binding = true;
      start = true;
    }
    ready = p.ready;
    ch = p.channel;
  }
  if (start) asio::co_spawn(ex_, [self = shared_from_this(), peer]() { return self->bind_peer(peer); }, asio::detached);
  // Until the server holds a permission for the peer it would drop what we
  // relay; the datagram is lost as on any path, and the sender's own
  // retransmissions carry on once the permission is there.
  if (!ready) co_return data.size();
  std::vector<std::uint8_t> msg;
  if (ch) {
    msg = channel_data(*ch, data, stream());
  } else {
    stun::Builder b(stun::kMethodSend, stun::Class::indication, stun::new_transaction_id());
    b.add_xor_address(stun::attr::kXorPeerAddress, peer);
    b.add(stun::attr::kData, data);
    msg = b.bytes();
  }
  auto sent = co_await send_raw(msg);
  if (!sent) co_return std::unexpected(sent.error());
  co_return data.size();
}

qm::Task<IceResult<std::pair<std::size_t, SocketAddr>>> Client::recv_from_peer(std::span<std::uint8_t> buf) {
  auto v = co_await inbound_.recv();
  if (!v) co_return ice_fail(IceErrorCode::Io, "relay closed");
  std::size_t n = std::min(buf.size(), v->first.size());
  std::copy_n(v->first.begin(), n, buf.begin());
  co_return std::pair<std::size_t, SocketAddr>(n, v->second);
}

void Client::stop() {
  stop_.close();
  inbound_.close();
}

qm::Task<void> Client::close() {
  bool had;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    closed_ = true;
    had = relayed_.has_value();
  }
  stop();
  // Whoever waits on this close may give up on it during the give-back:
  // the connection to the relay, and with it the reading task, ends all
  // the same.
  struct CloseConn {
    asio::any_io_executor ex;
    PacketConnPtr conn;
    ~CloseConn() {
      if (conn) asio::co_spawn(ex, [c = std::move(conn)]() -> qm::Task<void> { (void)co_await c->close(); }, asio::detached);
    }
  } on_exit{ex_, cfg_.conn};
  if (had) {
    // Gives the allocation back at once instead of letting it time out on
    // the server; a relay that does not answer does not hold us up long.
    (void)co_await qm::within(clk(), kCloseLimit, request(stun::kMethodRefresh, [](stun::Builder& b) {
                                b.add_u32(stun::attr::kLifetime, 0);
                              }));
  }
  on_exit.conn.reset();
  (void)co_await cfg_.conn->close();
}

}  // namespace ice::turn
