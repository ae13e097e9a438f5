#include "ice/candidate.hpp"

#include <boost/crc.hpp>

#include <chrono>
#include <vector>

#include "ice/random.hpp"
#include "base/text.hpp"

namespace ice {

std::string_view to_string(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    default: return "Unknown candidate type";
  }
}

std::string_view to_string(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4: return "udp4";
    case NetworkType::Udp6: return "udp6";
    case NetworkType::Tcp4: return "tcp4";
    case NetworkType::Tcp6: return "tcp6";
    default: return "unspecified";
  }
}

std::string_view to_string(TcpType t) {
  switch (t) {
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
    default: return "unspecified";
  }
}

std::uint32_t type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    default: return 0;
  }
}

std::string_view network_short(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
    case NetworkType::Udp6: return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6: return "tcp";
    default: return "Unspecified";
  }
}

bool is_tcp(NetworkType t) { return t == NetworkType::Tcp4 || t == NetworkType::Tcp6; }

TcpType tcp_type_from(std::string_view s) {
  if (s == "active") return TcpType::Active;
  if (s == "passive") return TcpType::Passive;
  if (s == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

namespace {

IceResult<NetworkType> determine_network_type(std::string_view network, const IpAddr& ip) {
  std::string n = qm::ascii_lower(network);
  if (n.size() >= 3 && n.compare(0, 3, "udp") == 0) return ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
  if (n.size() >= 3 && n.compare(0, 3, "tcp") == 0) return ip.is_v4() ? NetworkType::Tcp4 : NetworkType::Tcp6;
  return ice_fail(IceErrorCode::ErrDetermineNetworkType);
}

std::uint64_t mono_ns(const qm::Clock& c) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(c.now().time_since_epoch()).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

qm::Clock::Mono from_ns(std::uint64_t ns) {
  return qm::Clock::Mono(std::chrono::duration_cast<qm::Clock::Mono::duration>(std::chrono::nanoseconds(ns)));
}

bool ends_with_local(std::string_view a) { return a.size() >= 6 && a.substr(a.size() - 6) == ".local"; }

}  // namespace

struct CandidateMaker {
  static std::unique_ptr<CandidateBase> make() { return std::unique_ptr<CandidateBase>(new CandidateBase()); }
  static void fill_base(CandidateBase& c, CandidateBaseConfig& cfg) {
    c.id_ = cfg.candidate_id.empty() ? "candidate:" + random_string(32, kIdChars) : std::move(cfg.candidate_id);
    c.address_ = std::move(cfg.address);
    c.port_ = cfg.port;
    c.component_.store(cfg.component);
    c.foundation_override_ = std::move(cfg.foundation);
    c.priority_override_ = cfg.priority;
    c.conn_ = std::move(cfg.conn);
  }

  static IceResult<std::unique_ptr<CandidateBase>> host(CandidateHostConfig cfg) {
    auto c = make();
    std::string network = cfg.base.network;
    fill_base(*c, cfg.base);
    c->type_ = CandidateType::Host;
    c->network_type_.store(static_cast<std::uint8_t>(NetworkType::Udp4));
    c->tcp_type_ = cfg.tcp_type;
    c->network_ = std::move(network);
    // A multicast DNS name stays unresolved until its address is known.
    if (ends_with_local(c->address_)) return c;
    auto ip = parse_ip(c->address_);
    if (!ip) return ice_fail(IceErrorCode::ParseIp, "invalid IP address syntax");
    ICE_TRY_VOID(c->set_ip(*ip));
    return c;
  }

  static IceResult<std::unique_ptr<CandidateBase>> derived(CandidateType type, CandidateBaseConfig& base,
                                                           std::string rel_addr, std::uint16_t rel_port,
                                                           std::shared_ptr<TurnClientHandle> client) {
    auto ip = parse_ip(base.address);
    if (!ip) return ice_fail(IceErrorCode::ErrAddressParseFailed);
    ICE_TRY(NetworkType nt, determine_network_type(base.network, *ip));
    auto c = make();
    fill_base(*c, base);
    c->type_ = type;
    c->network_type_.store(static_cast<std::uint8_t>(nt));
    c->related_ = RelatedAddress{std::move(rel_addr), rel_port};
    c->resolved_addr_ = SocketAddr(*ip, c->port_);
    c->relay_client_ = std::move(client);
    return c;
  }
};

namespace candidate {

IceResult<std::unique_ptr<CandidateBase>> new_host_candidate(CandidateHostConfig config) {
  return CandidateMaker::host(std::move(config));
}
IceResult<std::unique_ptr<CandidateBase>> new_srflx_candidate(CandidateSrflxConfig config) {
  return CandidateMaker::derived(CandidateType::ServerReflexive, config.base, std::move(config.rel_addr),
                                 config.rel_port, nullptr);
}
IceResult<std::unique_ptr<CandidateBase>> new_prflx_candidate(CandidatePrflxConfig config) {
  return CandidateMaker::derived(CandidateType::PeerReflexive, config.base, std::move(config.rel_addr),
                                 config.rel_port, nullptr);
}
IceResult<std::unique_ptr<CandidateBase>> new_relay_candidate(CandidateRelayConfig config) {
  return CandidateMaker::derived(CandidateType::Relay, config.base, std::move(config.rel_addr), config.rel_port,
                                 std::move(config.relay_client));
}

CandidatePtr new_candidate_handle(std::unique_ptr<CandidateBase> c) { return CandidatePtr(std::move(c)); }

std::uint32_t crc32c(std::string_view bytes) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

}  // namespace candidate

NetworkType CandidateBase::network_type() const {
  auto v = network_type_.load();
  return v > 4 ? NetworkType::Unspecified : static_cast<NetworkType>(v);
}

std::string CandidateBase::foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  std::string in(to_string(type_));
  in += address_;
  in += to_string(network_type());
  return std::to_string(candidate::crc32c(in));
}

std::uint32_t CandidateBase::priority() const {
  if (priority_override_ != 0) return priority_override_;
  std::uint32_t local_pref = 65535;
  if (is_tcp(network_type())) {
    std::uint32_t dir = 0;
    bool host_like = type_ == CandidateType::Host || type_ == CandidateType::Relay;
    bool reflexive = type_ == CandidateType::ServerReflexive || type_ == CandidateType::PeerReflexive;
    switch (tcp_type_) {
      case TcpType::Active: dir = host_like ? 6 : reflexive ? 4 : 0; break;
      case TcpType::Passive: dir = host_like ? 4 : reflexive ? 2 : 0; break;
      case TcpType::SimultaneousOpen: dir = host_like ? 2 : reflexive ? 6 : 0; break;
      default: dir = 0;
    }
    local_pref = (dir << 13) + 8191;
  }
  return (type_preference(type_) << 24) + (local_pref << 8) + (256u - component());
}

std::string CandidateBase::display() const {
  std::string out(to_string(network_type()));
  out += " ";
  out += to_string(type_);
  out += " " + address_ + ":" + std::to_string(port_);
  if (related_) out += " related " + related_->address + ":" + std::to_string(related_->port);
  return out;
}

qm::Clock::Mono CandidateBase::last_received() const { return from_ns(last_received_.load()); }
qm::Clock::Mono CandidateBase::last_sent() const { return from_ns(last_sent_.load()); }

SocketAddr CandidateBase::addr() const {
  std::lock_guard lk(resolved_mu_);
  return resolved_addr_;
}

void CandidateBase::seen(bool outbound) {
  auto now = mono_ns(clock());
  (outbound ? last_sent_ : last_received_).store(now);
}

IceResult<void> CandidateBase::set_ip(const IpAddr& ip) {
  ICE_TRY(NetworkType nt, determine_network_type(network_, ip));
  network_type_.store(static_cast<std::uint8_t>(nt));
  IpAddr plain = ip;
  if (plain.is_v6()) plain = boost::asio::ip::address_v6(plain.to_v6().to_bytes());
  std::lock_guard lk(resolved_mu_);
  resolved_addr_ = SocketAddr(plain, port_);
  return {};
}

void CandidateBase::stop() {
  {
    std::lock_guard lk(closed_notice_->mu);
    if (closed_notice_->sender) closed_notice_->sender->close();
  }
  if (relay_client_) relay_client_->stop();
}

qm::Task<IceResult<void>> CandidateBase::close() {
  {
    std::lock_guard lk(closed_notice_->mu);
    if (!closed_notice_->sender) co_return ice_fail(IceErrorCode::ErrClosed);
    closed_notice_->sender->close();
    closed_notice_->sender.reset();
  }
  if (relay_client_) co_await relay_client_->close();
  if (conn_) (void)co_await conn_->close();
  co_return IceResult<void>{};
}

qm::Task<IceResult<std::size_t>> CandidateBase::write_to(std::span<const std::uint8_t> data,
                                                         const CandidateBase& dest) {
  if (!conn_) {
    seen(true);
    co_return std::size_t{0};
  }
  auto r = co_await conn_->send_to(data, dest.addr());
  if (!r) co_return ice_fail(r.error(), IceErrorCode::Util);
  seen(true);
  co_return *r;
}

bool CandidateBase::equal(const CandidateBase& o) const {
  return network_type() == o.network_type() && candidate_type() == o.candidate_type() && address_ == o.address_ &&
         port_ == o.port_ && tcp_type_ == o.tcp_type_ && related_ == o.related_;
}

// ---- candidate line ----

namespace candidate {

std::string marshal(const CandidateBase& c) {
  std::string out = c.foundation();
  out += " " + std::to_string(c.component());
  out += " ";
  out += network_short(c.network_type());
  out += " " + std::to_string(c.priority());
  out += " " + c.address();
  out += " " + std::to_string(c.port());
  out += " typ ";
  out += to_string(c.candidate_type());
  if (c.tcp_type() != TcpType::Unspecified) {
    out += " tcptype ";
    out += to_string(c.tcp_type());
  }
  if (auto r = c.related_address()) out += " raddr " + r->address + " rport " + std::to_string(r->port);
  return out;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; malformed bytes count as one
// non-space unit.
char32_t next_char(std::string_view s, std::size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    c = c << 6 | (x & 0x3f);
  }
  i += n;
  return c;
}

std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

IceResult<std::uint64_t> parse_uint(std::string_view s, std::uint64_t max) {
  if (s.empty()) return ice_fail(IceErrorCode::ParseInt, "cannot parse integer from empty string");
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return ice_fail(IceErrorCode::ParseInt, "invalid digit found in string");
  std::uint64_t v = 0;
  bool too_large = false;
  for (char c : s) {
    if (c < '0' || c > '9') return ice_fail(IceErrorCode::ParseInt, "invalid digit found in string");
    if (!too_large) {
      v = v * 10 + unsigned(c - '0');
      if (v > max) too_large = true;
    }
  }
  if (too_large) return ice_fail(IceErrorCode::ParseInt, "number too large to fit in target type");
  return v;
}

}  // namespace

IceResult<std::unique_ptr<CandidateBase>> parse_candidate_line(std::string_view line) {
  auto f = split_fields(line);
  if (f.size() < 8)
    return ice_fail(IceErrorCode::Other, "ErrAttributeTooShortIceCandidate (" + std::to_string(f.size()) + ")");
  CandidateBaseConfig base;
  base.foundation = std::string(f[0]);
  ICE_TRY(auto component, parse_uint(f[1], 65535));
  base.component = static_cast<std::uint16_t>(component);
  base.network = std::string(f[2]);
  ICE_TRY(auto priority, parse_uint(f[3], 0xffffffffu));
  base.priority = static_cast<std::uint32_t>(priority);
  base.address = std::string(f[4]);
  ICE_TRY(auto port, parse_uint(f[5], 65535));
  base.port = static_cast<std::uint16_t>(port);
  std::string_view type = f[7];

  std::string rel_addr;
  std::uint16_t rel_port = 0;
  TcpType tcp = TcpType::Unspecified;
  if (f.size() > 8) {
    if (f[8] == "raddr") {
      if (f.size() - 8 < 4) return ice_fail(IceErrorCode::Other, "ErrParseRelatedAddr: incorrect length");
      rel_addr = std::string(f[9]);
      ICE_TRY(auto rp, parse_uint(f[11], 65535));
      rel_port = static_cast<std::uint16_t>(rp);
    } else if (f[8] == "tcptype") {
      if (f.size() - 8 < 2) return ice_fail(IceErrorCode::Other, "ErrParseType: incorrect length");
      tcp = tcp_type_from(f[9]);
    }
  }

  if (type == "host") return new_host_candidate({std::move(base), tcp});
  if (type == "srflx") return new_srflx_candidate({std::move(base), std::move(rel_addr), rel_port});
  if (type == "prflx") return new_prflx_candidate({std::move(base), std::move(rel_addr), rel_port});
  if (type == "relay") return new_relay_candidate({std::move(base), std::move(rel_addr), rel_port, nullptr});
  return ice_fail(IceErrorCode::Other, "ErrUnknownCandidateType (" + std::string(type) + ")");
}

}  // namespace candidate
}  // namespace ice
