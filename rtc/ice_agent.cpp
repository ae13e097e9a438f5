#include "rtc/ice_agent.hpp"

#include <mutex>

#include "ice/agent.hpp"
#include "ice/agent_transport.hpp"
#include "ice/candidate.hpp"
#include "ice/random.hpp"
#include "ice/url.hpp"
#include "base/channel.hpp"

namespace rtc {

namespace {

namespace asio = boost::asio;

CandidateRecord record_of(const ice::CandidateBase& c) {
  CandidateRecord r;
  r.foundation = c.foundation();
  r.component = c.component();
  r.protocol = std::string(ice::network_short(c.network_type()));
  r.priority = c.priority();
  r.address = c.address();
  r.port = c.port();
  r.type = std::string(ice::to_string(c.candidate_type()));
  if (auto ra = c.related_address()) {
    r.related_address = ra->address;
    r.related_port = ra->port;
  }
  if (c.tcp_type() != ice::TcpType::Unspecified) r.tcptype = std::string(ice::to_string(c.tcp_type()));
  return r;
}

class AgentTransport final : public IceTransport, public std::enable_shared_from_this<AgentTransport> {
 public:
  AgentTransport(asio::any_io_executor ex, ice::IceAgentConfig cfg)
      : ex_(ex), cfg_(std::move(cfg)), ready_(ex), cancel_(ex) {}

  IceCredentials local_credentials() const override { return {cfg_.local_ufrag, cfg_.local_pwd}; }

  void set_handlers(IceHandlers h) override {
    std::lock_guard lk(mu_);
    h_ = std::move(h);
  }

  qm::Task<qm::Result<void>> gather() override {
    auto a = co_await agent();
    if (!a) co_return std::unexpected(a.error());
    auto g = ice::agent::gather_candidates(*a);
    if (!g) co_return qm::fail("gathering candidates", g.error().to_error());
    co_return qm::ok();
  }

  qm::Task<qm::Result<void>> add_remote_candidate(std::string line) override {
    auto c = ice::candidate::parse_candidate_line(line);
    if (!c) co_return qm::fail("the candidate does not parse", c.error().to_error());
    auto a = co_await agent();
    if (!a) co_return std::unexpected(a.error());
    ice::agent::add_remote_candidate(*a, ice::candidate::new_candidate_handle(std::move(*c)));
    co_return qm::ok();
  }

  qm::Task<qm::Result<ice::PacketConnPtr>> connect(bool controlling, IceCredentials remote) override {
    auto a = co_await agent();
    if (!a) co_return std::unexpected(a.error());
    // (No co_await inside ?: — GCC 12 destroys such temporaries twice.)
    ice::IceResult<ice::AgentConnPtr> r = ice::ice_fail(ice::IceErrorCode::ErrClosed);
    if (controlling) r = co_await ice::agent_transport::dial(*a, cancel_, remote.ufrag, remote.pwd);
    else r = co_await ice::agent_transport::accept(*a, cancel_, remote.ufrag, remote.pwd);
    if (!r) co_return qm::fail("ICE", r.error().to_error());
    {
      std::lock_guard lk(mu_);
      conn_ = *r;
    }
    ice::PacketConnPtr conn = std::move(*r);
    co_return conn;
  }

  std::optional<CandidatePairRecord> selected_pair() const override {
    ice::IceAgentPtr a;
    {
      std::lock_guard lk(mu_);
      a = agent_;
    }
    if (!a) return std::nullopt;
    auto p = a->selected_pair();
    if (!p || !p->local || !p->remote) return std::nullopt;
    return CandidatePairRecord{record_of(*p->local), record_of(*p->remote)};
  }

  void confirm_heard() override {
    ice::AgentConnPtr c;
    {
      std::lock_guard lk(mu_);
      c = conn_;
    }
    if (c) c->confirm_last_received();
  }

  qm::Task<qm::Result<void>> close() override {
    cancel_.close();
    ice::IceAgentPtr a;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      a = agent_;
      conn_.reset();
    }
    if (!a) {
      // A creation under way finishes and closes what it made.
      co_return qm::ok();
    }
    auto r = co_await ice::agent::close(a);
    if (!r && !(r.error() == ice::IceErrorCode::ErrClosed)) co_return qm::fail("closing the ICE agent", r.error().to_error());
    co_return qm::ok();
  }

 private:
  // Makes the agent on first use; later callers wait for that one.
  qm::Task<qm::Result<ice::IceAgentPtr>> agent() {
    bool make = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return qm::fail(qm::ErrorKind::closed, "the ICE agent is closed");
      if (agent_) co_return agent_;
      if (!creating_) creating_ = make = true;
    }
    if (!make) {
      (void)co_await ready_.recv();  // closed once the agent exists or failed
      std::lock_guard lk(mu_);
      if (agent_ && !closed_) co_return agent_;
      co_return qm::fail(qm::ErrorKind::closed, make_error_.empty() ? "the ICE agent is closed" : make_error_);
    }
    auto r = co_await ice::agent::new_agent(cfg_);
    if (!r) {
      std::lock_guard lk(mu_);
      make_error_ = "the ICE agent could not start: " + r.error().display();
      ready_.close();
      co_return qm::fail(make_error_);
    }
    auto a = *r;
    std::weak_ptr<AgentTransport> w = weak_from_this();
    ice::agent::set_candidate_handler(a, [w](ice::CandidatePtr c) -> qm::Task<void> {
      if (auto s = w.lock()) {
        auto h = s->handlers();
        if (h.on_candidate) h.on_candidate(c ? std::optional(record_of(*c)) : std::nullopt);
      }
      co_return;
    });
    ice::agent::set_state_handler(a, [w](ice::ConnectionState st) -> qm::Task<void> {
      if (auto s = w.lock()) {
        auto h = s->handlers();
        if (h.on_state) h.on_state(st);
      }
      co_return;
    });
    ice::agent::set_pair_handler(a, [w](ice::CandidatePtr l, ice::CandidatePtr r) -> qm::Task<void> {
      if (auto s = w.lock(); s && l && r) {
        auto h = s->handlers();
        if (h.on_selected_pair) h.on_selected_pair({record_of(*l), record_of(*r)});
      }
      co_return;
    });
    bool late;
    {
      std::lock_guard lk(mu_);
      late = closed_;
      if (!late) agent_ = a;
      ready_.close();
    }
    if (late) {
      (void)co_await ice::agent::close(a);
      co_return qm::fail(qm::ErrorKind::closed, "the ICE agent is closed");
    }
    co_return a;
  }

  IceHandlers handlers() const {
    std::lock_guard lk(mu_);
    return h_;
  }

  asio::any_io_executor ex_;
  ice::IceAgentConfig cfg_;
  mutable std::mutex mu_;
  IceHandlers h_;
  ice::IceAgentPtr agent_;
  ice::AgentConnPtr conn_;
  bool creating_ = false;
  bool closed_ = false;
  std::string make_error_;
  qm::Chan<int> ready_;
  qm::Chan<char> cancel_;
};

}  // namespace

qm::Result<ice::CandidatePtr> agent_candidate(const CandidateRecord& r) {
  auto c = ice::candidate::parse_candidate_line(r.to_line());
  if (!c) return qm::fail("the candidate cannot be made", c.error().to_error());
  return ice::candidate::new_candidate_handle(std::move(*c));
}

IceTransportFactory ice_agent_factory(IceAgentOptions opts) {
  return [opts](const IceConfig& c, asio::any_io_executor ex) -> qm::Result<std::shared_ptr<IceTransport>> {
    ice::IceAgentConfig cfg;
    for (auto& server : c.servers) {
      for (auto& u : server.urls) {
        auto url = ice::url::parse_url(u);
        if (!url) return qm::fail(url.error().to_error().text);
        if (url->scheme == ice::SchemeType::Turn || url->scheme == ice::SchemeType::Turns) {
          if (server.username.empty() || server.credential.empty() ||
              server.credential_type == IceCredentialType::unspecified)
            return qm::fail("a TURN server needs a user name and a password credential");
          url->username = server.username;
          url->password = server.credential;
        }
        cfg.urls.push_back(std::move(*url));
      }
    }
    // ice-char: ALPHA / DIGIT / "+" / "/"
    cfg.local_ufrag = ice::random_string(16, ice::kIdChars);
    cfg.local_pwd = ice::random_string(32, ice::kIdChars);
    cfg.mdns_mode = ice::MdnsMode::QueryOnly;
    // The layer gathers UDP over both address families unless told otherwise.
    cfg.network_types = {ice::NetworkType::Udp4, ice::NetworkType::Udp6};
    cfg.udp_network.port_min = c.port_min;
    cfg.udp_network.port_max = c.port_max;
    cfg.external_ips = c.nat_1to1_ips;
    if (!c.nat_1to1_ips.empty())
      cfg.external_ip_candidate_type =
          c.nat_1to1_type == NatCandidateType::host ? ice::CandidateType::Host : ice::CandidateType::ServerReflexive;
    if (opts.clock) cfg.clock = opts.clock;
    cfg.relay_tls = opts.relay_tls;
    return std::shared_ptr<IceTransport>(std::make_shared<AgentTransport>(ex, std::move(cfg)));
  };
}

}  // namespace rtc
