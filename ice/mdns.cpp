#include "ice/mdns.hpp"

#include "base/text.hpp"

namespace ice {
namespace asio = boost::asio;

namespace {

const SocketAddr kGroup(asio::ip::make_address("224.0.0.251"), 5353);

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

void put_name(std::vector<std::uint8_t>& b, const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    std::size_t len = std::min<std::size_t>(dot - start, 63);
    if (len > 0) {
      b.push_back(static_cast<std::uint8_t>(len));
      b.insert(b.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(start + len));
    }
    start = dot + 1;
  }
  b.push_back(0);
}

struct Reader {
  std::span<const std::uint8_t> m;
  std::size_t p = 0;
  bool ok = true;
  std::uint16_t u16() {
    if (p + 2 > m.size()) {
      ok = false;
      return 0;
    }
    std::uint16_t v = static_cast<std::uint16_t>(m[p] << 8 | m[p + 1]);
    p += 2;
    return v;
  }
  // Reads a possibly compressed name; pointers may only go backwards.
  std::string name() {
    std::string out;
    std::size_t q = p;
    bool jumped = false;
    for (int hops = 0; hops < 32; ++hops) {
      if (q >= m.size()) break;
      std::uint8_t len = m[q];
      if (len == 0) {
        if (!jumped) p = q + 1;
        return out;
      }
      if ((len & 0xc0) == 0xc0) {
        if (q + 1 >= m.size()) break;
        std::size_t target = std::size_t(len & 0x3f) << 8 | m[q + 1];
        if (target >= q) break;
        if (!jumped) p = q + 2;
        jumped = true;
        q = target;
        continue;
      }
      if (q + 1 + len > m.size()) break;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(m.data() + q + 1), len);
      q += 1 + len;
    }
    ok = false;
    return out;
  }
};

}  // namespace

namespace mdns {

std::vector<std::uint8_t> build_query(const std::string& name) {
  std::vector<std::uint8_t> b;
  put16(b, 0);  // id
  put16(b, 0);  // flags: standard query
  put16(b, 1);  // one question
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  put_name(b, name);
  put16(b, 1);  // A
  put16(b, 1);  // IN
  return b;
}

std::vector<std::uint8_t> build_answer(const std::string& name, const IpAddr& ip) {
  std::vector<std::uint8_t> b;
  put16(b, 0);
  put16(b, 0x8400);  // response, authoritative
  put16(b, 0);
  put16(b, 1);  // one answer
  put16(b, 0);
  put16(b, 0);
  put_name(b, name);
  put16(b, ip.is_v4() ? 1 : 28);
  put16(b, 0x8001);  // IN, cache flush
  put16(b, 0);
  put16(b, 120);  // TTL
  if (ip.is_v4()) {
    put16(b, 4);
    auto a = ip.to_v4().to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  } else {
    put16(b, 16);
    auto a = ip.to_v6().to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  }
  return b;
}

IceResult<MdnsConnPtr> create_mdns_conn(MdnsMode mode, const std::string& host_name, const std::string& dest_addr,
                                        Net& net, qm::Clock& clock, asio::any_io_executor ex) {
  if (mode == MdnsMode::Disabled) return MdnsConnPtr{};
  std::vector<std::string> names;
  if (mode == MdnsMode::QueryAndGather) names.push_back(host_name);
  auto dest = parse_socket_addr(dest_addr.empty() ? "0.0.0.0:5353" : dest_addr);
  if (!dest) return ice_fail(IceErrorCode::ParseIp, "invalid socket address syntax");
  return MdnsConn::start(net, *dest, std::move(names), clock, ex);
}

}  // namespace mdns

MdnsConn::MdnsConn(PacketConnPtr conn, std::vector<std::string> names, std::vector<IpAddr> answer_v4,
                   qm::Clock& clock, asio::any_io_executor ex)
    : conn_(std::move(conn)), answer_v4_(std::move(answer_v4)), clock_(clock), ex_(ex) {
  for (auto& n : names) local_names_.push_back(qm::ascii_lower(n));
}

IceResult<MdnsConnPtr> MdnsConn::start(Net& net, SocketAddr local, std::vector<std::string> local_names,
                                       qm::Clock& clock, asio::any_io_executor ex) {
  ICE_TRY(auto conn, net.open_mdns(local));
  // Answers carry this host's first IPv4 address that is not loopback.
  std::vector<IpAddr> v4;
  for (auto& i : net.interfaces())
    for (auto& [a, len] : i.addrs)
      if (a.is_v4() && !is_loopback(a)) v4.push_back(a);
  auto c = MdnsConnPtr(new MdnsConn(std::move(conn), std::move(local_names), std::move(v4), clock, ex));
  asio::co_spawn(ex, read_loop(c, c->conn_), asio::detached);
  return c;
}

bool MdnsConn::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

qm::Task<void> MdnsConn::close() {
  std::list<std::shared_ptr<Waiter>> ws;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    closed_ = true;
    ws.swap(waiters_);
  }
  for (auto& w : ws) w->answer.close();
  (void)co_await conn_->close();
}

MdnsConn::~MdnsConn() {
  auto conn = conn_;
  asio::co_spawn(ex_, [conn]() -> qm::Task<void> { (void)co_await conn->close(); }, asio::detached);
}

qm::Task<void> MdnsConn::read_loop(std::weak_ptr<MdnsConn> self, PacketConnPtr conn) {
  std::vector<std::uint8_t> buf(9000);
  while (true) {
    auto r = co_await conn->recv_from(buf);
    if (!r) break;
    if (auto c = self.lock()) c->on_message(std::span(buf.data(), r->first));
    else break;
  }
  if (auto c = self.lock()) co_await c->close();
}

void MdnsConn::on_message(std::span<const std::uint8_t> msg) {
  Reader rd{msg};
  rd.u16();
  std::uint16_t flags = rd.u16();
  std::uint16_t qd = rd.u16(), an = rd.u16();
  rd.u16();
  rd.u16();
  if (!rd.ok) return;
  bool response = flags & 0x8000;
  std::vector<std::string> asked;
  for (int i = 0; i < qd && rd.ok; ++i) {
    asked.push_back(qm::ascii_lower(rd.name()));
    rd.u16();
    rd.u16();
  }
  if (!rd.ok) return;
  if (!response) {
    if (answer_v4_.empty()) return;
    for (auto& q : asked)
      if (std::find(local_names_.begin(), local_names_.end(), q) != local_names_.end()) {
        auto bytes = mdns::build_answer(q, answer_v4_.front());
        auto conn = conn_;
        asio::co_spawn(ex_,
                       [conn, bytes]() -> qm::Task<void> { (void)co_await conn->send_to(bytes, kGroup); },
                       asio::detached);
      }
    return;
  }
  for (int i = 0; i < an && rd.ok; ++i) {
    std::string name = qm::ascii_lower(rd.name());
    std::uint16_t type = rd.u16();
    rd.u16();
    rd.u16();
    rd.u16();
    std::uint16_t len = rd.u16();
    if (!rd.ok || rd.p + len > msg.size()) return;
    std::optional<IpAddr> ip;
    if (type == 1 && len == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(rd.p), 4, b.begin());
      ip = asio::ip::address_v4(b);
    } else if (type == 28 && len == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(rd.p), 16, b.begin());
      ip = asio::ip::address_v6(b);
    }
    rd.p += len;
    if (!ip) continue;
    std::lock_guard lk(mu_);
    for (auto& w : waiters_)
      if (w->name == name) w->answer.send(*ip);
  }
}

qm::Task<IceResult<IpAddr>> MdnsConn::query(std::string name) {
  auto w = std::make_shared<Waiter>();
  w->name = qm::ascii_lower(name);
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return ice_fail(IceErrorCode::Mdns, "mDNS: connection is closed");
    waiters_.push_back(w);
  }
  auto bytes = mdns::build_query(name);
  std::optional<IpAddr> got;
  auto deadline = clock_.now() + kMdnsQueryTimeout;
  bool ended = false;
  while (!got && !ended && clock_.now() < deadline) {
    (void)co_await conn_->send_to(bytes, kGroup);
    auto wait = std::min<qm::Clock::Dur>(kMdnsQueryInterval, deadline - clock_.now());
    auto r = co_await qm::within(clock_, wait, w->answer.recv());
    if (r) {
      if (*r) got = **r;
      else ended = true;  // closed
    }
  }
  {
    std::lock_guard lk(mu_);
    waiters_.remove(w);
  }
  if (got) co_return *got;
  co_return ice_fail(IceErrorCode::Mdns, ended ? "mDNS: connection is closed" : "mDNS: query timed out");
}

}  // namespace ice
