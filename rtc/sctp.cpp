#include "rtc/sctp.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/detached_thread.hpp"
#include "rtc/detail/sctp_core.hpp"

// Last: on Windows this header pulls in Winsock and defines a few macros.
#include <usrsctp.h>

namespace rtc {

using namespace std::chrono_literals;

namespace {

// usrsctp counts only payload bytes against these, so a flood of tiny
// messages costs far more memory than the figure; they are kept small.
constexpr int kReceiveBuffer = 256 * 1024;
constexpr int kSendBuffer = 512 * 1024;
// The largest message this side sends when the peer names no limit.
constexpr std::size_t kOwnSendLimit = 256 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMessageOverhead = 64;       // counted per queued message
constexpr std::size_t kQueueHighWater = 512 * 1024;
constexpr std::uint16_t kStreams = 1024;
constexpr std::uint32_t kPathMtu = 1200;
constexpr auto kCloseGrace = 5s;                   // wait for the peer's reset
constexpr auto kHousekeeping = 250ms;
constexpr auto kTick = 10ms;
constexpr auto kTickerLinger = 30s;                // keep ticking after the last association

std::uint32_t net32(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}
std::uint16_t net16(std::uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

bool would_block(int e) {
#ifdef _WIN32
  if (e == WSAEWOULDBLOCK) return true;
#endif
  return e == EWOULDBLOCK || e == EAGAIN || e == EINPROGRESS || e == EALREADY;
}

std::string errno_text(int e) { return std::string(std::strerror(e)); }

}  // namespace

namespace detail {

// What usrsctp's outward calls need, reachable by the association's id even
// while (or after) the association itself goes away.
struct Hooks {
  std::mutex mu;
  std::shared_ptr<DatagramTransport> transport;  // cleared at teardown
  std::weak_ptr<SctpCore> core;
  qm::asio::any_io_executor ex;
  std::atomic<bool> wake{false};
};

namespace {

struct Globals {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Hooks>> hooks;
  std::uintptr_t next_id = 1;
  std::size_t live = 0;
  std::chrono::steady_clock::time_point idle_since{};
};

// Never destroyed: the timer thread and late calls out of usrsctp may run
// while the process exits.
Globals& globals() {
  static Globals* g = new Globals;
  return *g;
}

// usrsctp without its threads does not guard everything against calls from
// several threads at once (its timers race with input and with address
// registration), so every call into it holds this one lock. Calls out of it
// (conn_output, the upcall) run under it and take only leaf locks.
std::mutex& stack_mu() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<Hooks> find_hooks(void* addr) {
  auto& g = globals();
  std::lock_guard lk(g.mu);
  auto it = g.hooks.find(reinterpret_cast<std::uintptr_t>(addr));
  return it == g.hooks.end() ? nullptr : it->second;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  auto h = find_hooks(addr);
  if (!h) return -1;
  std::lock_guard lk(h->mu);
  if (!h->transport) return -1;
  auto r = h->transport->send(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), length));
  return r ? 0 : -1;
}

void wake(const std::shared_ptr<Hooks>& h) {
  if (!h || h->wake.exchange(true)) return;
  qm::asio::post(h->ex, [w = h->core] {
    if (auto c = w.lock()) c->service();
  });
}

void on_upcall(struct socket*, void* arg, int) { wake(find_hooks(arg)); }

void ticker() {
  auto& g = globals();
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lk(g.mu);
      if (g.live == 0 && std::chrono::steady_clock::now() - g.idle_since > kTickerLinger) {
        g.cv.wait(lk, [&] { return g.live > 0; });
        last = std::chrono::steady_clock::now();
      }
    }
    std::this_thread::sleep_for(kTick);
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms <= 0) continue;
    last += std::chrono::milliseconds(ms);
    std::lock_guard big(stack_mu());
    usrsctp_handle_timers(static_cast<std::uint32_t>(ms));
  }
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard big(stack_mu());
    // No threads of its own: with them usrsctp would also open raw and UDP
    // sockets, which this host has no use for.
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(400);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    // As a thread that cannot be made has always ended the setup here.
    if (auto started = qm::start_detached(ticker); !started)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), started.error().text);
  });
}

// Callers hold stack_mu().
template <class T>
int setopt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, static_cast<socklen_t>(sizeof v));
}

}  // namespace

SctpCore::SctpCore(qm::asio::any_io_executor ex, std::shared_ptr<DatagramTransport> transport, SctpSettings s)
    : ex_(ex),
      input_(qm::asio::make_strand(ex)),
      transport_(std::move(transport)),
      s_(s),
      housekeeping_(ex),
      new_channels_(ex),
      channel_handler_ready_(ex) {
  read_buf_.resize(kReadChunk);
  high_water_ = std::max(kQueueHighWater, s_.max_message_size + kMessageOverhead);
}

SctpCore::~SctpCore() {
  std::lock_guard lk(mu_);
  teardown_locked("the association was released");
}

qm::Result<void> SctpCore::start() {
  init_once();
  std::lock_guard lk(mu_);
  hooks_ = std::make_shared<Hooks>();
  hooks_->transport = transport_;
  hooks_->core = weak_from_this();
  hooks_->ex = ex_;
  {
    auto& g = globals();
    std::lock_guard glk(g.mu);
    id_ = g.next_id++;
    g.hooks.emplace(id_, hooks_);
    ++g.live;
  }
  globals().cv.notify_all();
  void* addr = reinterpret_cast<void*>(id_);
  std::unique_lock big(stack_mu());
  usrsctp_register_address(addr);

  auto failed = [&](const char* what) {
    int e = errno;
    std::string t = std::string("SCTP could not start (") + what + "): " + errno_text(e);
    big.unlock();
    teardown_locked("start failed");
    return qm::fail(std::move(t));
  };

  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return failed("socket");
  if (usrsctp_set_non_blocking(sock_, 1) != 0) return failed("non-blocking");
  if (setopt(sock_, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer) != 0) return failed("receive buffer");
  if (setopt(sock_, SOL_SOCKET, SO_SNDBUF, kSendBuffer) != 0) return failed("send buffer");
  int on = 1;
  if (setopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) != 0) return failed("receive info");
  if (setopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) != 0) return failed("no delay");
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  if (setopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) != 0) return failed("stream reset");
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  if (setopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) != 0) return failed("streams");
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT,
                             SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (setopt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev) != 0) return failed("events");
  }
  // The pipe below is DTLS over ICE: a fixed packet size that fits any path,
  // no discovery.
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kPathMtu;
  (void)setopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
  usrsctp_set_upcall(sock_, on_upcall, addr);
  big.unlock();

  std::weak_ptr<SctpCore> weak = weak_from_this();
  auto strand = input_;
  transport_->set_receiver([weak, strand](std::span<const std::uint8_t> d) {
    qm::asio::post(strand, [weak, data = qm::Bytes(d.begin(), d.end())] {
      if (auto c = weak.lock()) c->input(data);
    });
  });
  transport_->set_on_close([weak, ex = ex_] {
    qm::asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->close("the secure transport closed");
    });
  });

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = net16(s_.local_port);
  local.sconn_addr = addr;
  big.lock();
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return failed("bind");
  sockaddr_conn remote = local;
  remote.sconn_port = net16(s_.remote_port);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && !would_block(errno))
    return failed("connect");
  big.unlock();

  qm::asio::co_spawn(ex_, dispatch_channels(shared_from_this()), qm::asio::detached);
  return qm::ok();
}

void SctpCore::close(const char* why) {
  std::lock_guard lk(mu_);
  teardown_locked(why);
}

void SctpCore::teardown_locked(const char* /*why*/) {
  if (closed_.exchange(true)) return;
  std::unique_lock big(stack_mu());
  if (sock_) {
    usrsctp_set_upcall(sock_, nullptr, nullptr);
    // Linger 0: usrsctp sends an ABORT and frees the association now.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    (void)setopt(sock_, SOL_SOCKET, SO_LINGER, l);
    usrsctp_close(sock_);
    sock_ = nullptr;
  }
  if (hooks_) {
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    big.unlock();
    {
      std::lock_guard hk(hooks_->mu);
      hooks_->transport.reset();
    }
    auto& g = globals();
    std::lock_guard glk(g.mu);
    if (g.hooks.erase(id_) && --g.live == 0) g.idle_since = std::chrono::steady_clock::now();
  }
  transport_.reset();
  connected_ = false;
  for (auto& w : connect_waiters_) w->give(false);
  connect_waiters_.clear();
  for (auto& o : out_)
    if (o.ticket) o.ticket->complete(qm::fail(qm::ErrorKind::closed, "the data channel is closed"));
  out_.clear();
  // The peer connection is going away: nothing more reaches the handlers.
  for (auto& [sid, st] : streams_)
    if (st.ch) st.ch->finish(true);
  streams_.clear();
  pending_resets_.clear();
  partial_.clear();
  partial_bytes_ = 0;
  housekeeping_.cancel();
  new_channels_.close();
  channel_handler_ready_.send(false);
  std::function<void()> f;
  {
    std::lock_guard hk(handler_mu_);
    f = std::move(on_close_);
    on_close_ = nullptr;
  }
  if (f) qm::asio::post(ex_, std::move(f));
}

void SctpCore::input(const qm::Bytes& datagram) {
  if (closed_.load() || datagram.empty()) return;
  std::lock_guard big(stack_mu());
  usrsctp_conninput(reinterpret_cast<void*>(id_), datagram.data(), datagram.size(), 0);
}

void SctpCore::service() {
  std::lock_guard lk(mu_);
  if (hooks_) hooks_->wake.store(false);
  if (!sock_) return;
  read_locked();
  flush_locked();
  request_resets_locked();
}

void SctpCore::read_locked() {
  while (sock_ && !paused_) {
    sctp_rcvinfo info{};
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromlen = sizeof from;
    ssize_t n;
    int e = 0;
    {
      std::lock_guard big(stack_mu());
      n = usrsctp_recvv(sock_, read_buf_.data(), read_buf_.size(), reinterpret_cast<sockaddr*>(&from), &fromlen,
                        &info, &infolen, &infotype, &flags);
      e = errno;
    }
    if (n < 0) {
      if (!would_block(e)) teardown_locked("reading failed");
      return;
    }
    if (n == 0) {
      teardown_locked("the peer ended the association");
      return;
    }
    std::span<const std::uint8_t> chunk(read_buf_.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      if (note_buf_.size() + chunk.size() <= kReadChunk) note_buf_.insert(note_buf_.end(), chunk.begin(), chunk.end());
      if (flags & MSG_EOR) {
        qm::Bytes note;
        note.swap(note_buf_);
        notification_locked(note);
      }
      continue;
    }
    if (infotype != SCTP_RECVV_RCVINFO) continue;  // cannot tell which stream it belongs to
    on_data_locked(info.rcv_sid, net32(info.rcv_ppid), chunk, (flags & MSG_EOR) != 0);
  }
}

void SctpCore::on_data_locked(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> chunk, bool eor) {
  auto& p = partial_[sid];
  if (!p.refusing) {
    // A message over the limit is dropped piece by piece as it comes, so it
    // never occupies more than the limit here.
    if (p.data.size() + chunk.size() > s_.max_message_size ||
        partial_bytes_ + chunk.size() > 2 * s_.max_message_size) {
      p.refusing = true;
      partial_bytes_ -= p.data.size();
      qm::Bytes().swap(p.data);
    } else {
      p.data.insert(p.data.end(), chunk.begin(), chunk.end());
      partial_bytes_ += chunk.size();
    }
  }
  if (!eor) return;
  bool refused = p.refusing;
  qm::Bytes msg = std::move(p.data);
  partial_bytes_ -= msg.size();
  partial_.erase(sid);
  if (refused) {
    ++refused_;
    return;
  }
  deliver_locked(sid, ppid, std::move(msg));
}

void SctpCore::deliver_locked(std::uint16_t sid, std::uint32_t ppid, qm::Bytes msg) {
  if (ppid == kPpidControl) {
    control_locked(sid, std::move(msg));
    return;
  }
  bool text;
  switch (ppid) {
    case kPpidString: text = true; break;
    case kPpidBinary: text = false; break;
    case kPpidStringEmpty: text = true; msg.clear(); break;
    case kPpidBinaryEmpty: text = false; msg.clear(); break;
    default: return;  // unknown, or the deprecated partial-message PPIDs
  }
  auto it = streams_.find(sid);
  if (it == streams_.end() || !it->second.ch || it->second.in_reset) return;
  std::size_t cost = msg.size() + kMessageOverhead;
  if (!it->second.ch->deliver(std::move(msg), text, cost)) return;
  queued_in_ += cost;
  if (queued_in_ > high_water_) paused_ = true;
}

void SctpCore::control_locked(std::uint16_t sid, qm::Bytes msg) {
  if (msg.empty()) return;
  if (msg[0] == dcep::kOpen) {
    auto init = dcep::decode_open(msg);
    if (!init) return;
    if (sid >= out_streams_) return;  // no stream to answer on
    auto& st = streams_[sid];
    if (st.ch) return;  // already in use
    auto ch = std::shared_ptr<DataChannel>(new DataChannel(ex_, weak_from_this(), sid, std::move(*init),
                                                           DataChannel::State::open));
    st.ch = ch;
    qm::asio::co_spawn(ex_, DataChannel::pump(ch), qm::asio::detached);
    enqueue_locked(ch, kPpidControl, dcep::encode_ack(), nullptr);
    new_channels_.send(ch);
  } else if (msg[0] == dcep::kAck) {
    auto it = streams_.find(sid);
    if (it != streams_.end() && it->second.ch) it->second.ch->acked();
  }
}

void SctpCore::notification_locked(std::span<const std::uint8_t> raw) {
  if (raw.size() < 8) return;  // the common header of every notification
  // Copy into aligned storage before looking at the fields.
  std::vector<std::uint64_t> store((raw.size() + 7) / 8 + 1);
  std::memcpy(store.data(), raw.data(), raw.size());
  auto* n = reinterpret_cast<const sctp_notification*>(store.data());
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& a = n->sn_assoc_change;
      if (a.sac_state == SCTP_COMM_UP) {
        connected_ = true;
        out_streams_ = a.sac_outbound_streams;
        for (auto& w : connect_waiters_) w->give(true);
        connect_waiters_.clear();
      } else if (a.sac_state == SCTP_COMM_LOST || a.sac_state == SCTP_SHUTDOWN_COMP ||
                 a.sac_state == SCTP_CANT_STR_ASSOC) {
        teardown_locked("the association ended");
      }
      break;
    }
    case SCTP_STREAM_CHANGE_EVENT: {
      const auto& c = n->sn_strchange_event;
      if (!(c.strchange_flags & (SCTP_STREAM_CHANGE_DENIED | SCTP_STREAM_CHANGE_FAILED)))
        out_streams_ = c.strchange_outstrms;
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      const auto& p = n->sn_pdapi_event;
      if (p.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        auto it = partial_.find(static_cast<std::uint16_t>(p.pdapi_stream));
        if (it != partial_.end()) {
          partial_bytes_ -= it->second.data.size();
          partial_.erase(it);
        }
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      std::size_t len = std::min<std::size_t>(e.strreset_length, raw.size());
      std::size_t count = len > sizeof(sctp_stream_reset_event)
                              ? (len - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t)
                              : 0;
      std::vector<std::uint16_t> sids;
      if (count == 0) {
        for (auto& [sid, st] : streams_) sids.push_back(sid);
      } else {
        sids.assign(e.strreset_stream_list, e.strreset_stream_list + count);
      }
      bool incoming = e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN;
      bool outgoing = e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN;
      bool failed = e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
      for (auto sid : sids) {
        auto it = streams_.find(sid);
        if (it == streams_.end()) continue;
        auto& st = it->second;
        if (incoming && !failed) {
          st.in_reset = true;
          if (!st.closing) begin_close_locked(sid);
        }
        if (outgoing && st.reset_requested) {
          // A refused reset still ends the channel on this side.
          st.out_reset = true;
          if (failed) st.in_reset = true;
        }
        maybe_finish_locked(sid);
      }
      break;
    }
    default: break;
  }
}

void SctpCore::begin_close_locked(std::uint16_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  auto& st = it->second;
  if (!st.closing) {
    st.closing = true;
    st.closing_since = std::chrono::steady_clock::now();
    if (st.ch) st.ch->set_closing();
  }
  if (st.queued == 0 && !st.reset_requested) pending_resets_.insert(sid);
  request_resets_locked();
  arm_housekeeping_locked();
}

void SctpCore::maybe_finish_locked(std::uint16_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  if (it->second.out_reset && it->second.in_reset) finish_stream_locked(it);
}

void SctpCore::finish_stream_locked(std::map<std::uint16_t, Stream>::iterator it) {
  auto ch = it->second.ch;
  pending_resets_.erase(it->first);
  partial_.erase(it->first);
  streams_.erase(it);
  if (!ch) return;
  // Sends still queued for it can no longer go out.
  for (auto o = out_.begin(); o != out_.end();) {
    if (o->ch == ch) {
      if (o->ticket) o->ticket->complete(qm::fail(qm::ErrorKind::closed, "the data channel is closed"));
      ch->buffered_ -= std::min(ch->buffered_.load(), o->data.size());
      o = out_.erase(o);
    } else {
      ++o;
    }
  }
  ch->finish(false);
}

void SctpCore::request_resets_locked() {
  if (pending_resets_.empty() || !sock_ || !connected_) return;
  std::size_t n = pending_resets_.size();
  std::size_t bytes = sizeof(sctp_reset_streams) + n * sizeof(std::uint16_t);
  std::vector<std::uint64_t> store((bytes + 7) / 8);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(store.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<std::uint16_t>(n);
  std::size_t i = 0;
  for (auto sid : pending_resets_) srs->srs_stream_list[i++] = sid;
  int rc;
  {
    std::lock_guard big(stack_mu());
    rc = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(bytes));
  }
  if (rc != 0) {
    // Another reset is still under way; housekeeping tries again.
    arm_housekeeping_locked();
    return;
  }
  for (auto sid : pending_resets_) {
    auto it = streams_.find(sid);
    if (it != streams_.end()) it->second.reset_requested = true;
  }
  pending_resets_.clear();
}

void SctpCore::arm_housekeeping_locked() {
  if (housekeeping_armed_ || closed_.load()) return;
  housekeeping_armed_ = true;
  housekeeping_.expires_after(kHousekeeping);
  housekeeping_.async_wait([w = weak_from_this()](qm::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      std::lock_guard lk(c->mu_);
      c->housekeeping_armed_ = false;
      c->housekeeping_locked();
    }
  });
}

void SctpCore::housekeeping_locked() {
  if (!sock_) return;
  flush_locked();
  request_resets_locked();
  auto now = std::chrono::steady_clock::now();
  bool closing = false;
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    if (it->second.closing) {
      // A peer that never answers the reset does not keep the channel open.
      if (now - it->second.closing_since > kCloseGrace) finish_stream_locked(it);
      else closing = true;
    }
    it = next;
  }
  if (closing || !pending_resets_.empty()) arm_housekeeping_locked();
}

void SctpCore::enqueue(std::shared_ptr<DataChannel> ch, std::uint32_t ppid, qm::Bytes data,
                       std::shared_ptr<SendTicket> t) {
  std::lock_guard lk(mu_);
  enqueue_locked(std::move(ch), ppid, std::move(data), std::move(t));
}

void SctpCore::enqueue_locked(std::shared_ptr<DataChannel> ch, std::uint32_t ppid, qm::Bytes data,
                              std::shared_ptr<SendTicket> t) {
  auto it = streams_.find(ch->stream_id());
  bool usable = !closed_.load() && it != streams_.end() && it->second.ch == ch &&
                (!it->second.closing || ppid == kPpidControl);
  if (!usable) {
    if (t) t->complete(qm::fail(qm::ErrorKind::closed, "the data channel is closed"));
    return;
  }
  it->second.queued++;
  ch->buffered_ += data.size();
  out_.push_back(Outgoing{std::move(ch), ppid, std::move(data), std::move(t)});
  flush_locked();
}

void SctpCore::flush_locked() {
  static const std::uint8_t zero = 0;
  while (sock_ && connected_ && !out_.empty()) {
    Outgoing& m = out_.front();
    auto sid = m.ch->stream_id();
    auto it = streams_.find(sid);
    if (it == streams_.end() || it->second.ch != m.ch) {
      if (m.ticket) m.ticket->complete(qm::fail(qm::ErrorKind::closed, "the data channel is closed"));
      out_.pop_front();
      continue;
    }
    auto& st = it->second;
    qm::Result<void> result;
    if (m.ticket && m.ticket->abandoned.load()) {
      result = qm::fail(qm::ErrorKind::timed_out, "abandoned");
    } else {
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = sid;
      spa.sendv_sndinfo.snd_ppid = net32(m.ppid);
      bool control = m.ppid == kPpidControl;
      const auto& o = m.ch->options();
      // Until the peer's ACK arrives everything goes ordered.
      if (!control && !o.ordered && m.ch->state() != DataChannel::State::connecting)
        spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
      if (!control && o.reliability != Reliability::reliable) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = o.reliability == Reliability::max_retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = o.reliability_value;
      }
      // An empty message goes as one byte under the "empty" PPIDs.
      const void* p = m.data.empty() ? static_cast<const void*>(&zero) : m.data.data();
      std::size_t len = m.data.empty() ? 1 : m.data.size();
      ssize_t n;
      int e = 0;
      {
        std::lock_guard big(stack_mu());
        n = usrsctp_sendv(sock_, p, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
        e = errno;
      }
      if (n < 0) {
        if (would_block(e)) break;  // the writable event comes back here
        result = qm::fail("the message could not be sent: " + errno_text(e));
      }
    }
    if (m.ticket) m.ticket->complete(std::move(result));
    m.ch->buffered_ -= std::min(m.ch->buffered_.load(), m.data.size());
    st.queued--;
    out_.pop_front();
    if (st.closing && st.queued == 0 && !st.reset_requested) pending_resets_.insert(sid);
  }
  if (!pending_resets_.empty()) request_resets_locked();
}

void SctpCore::close_channel(std::uint16_t sid) {
  std::lock_guard lk(mu_);
  begin_close_locked(sid);
}

void SctpCore::consumed(std::size_t cost) {
  std::lock_guard lk(mu_);
  queued_in_ -= std::min(queued_in_, cost);
  if (paused_ && queued_in_ <= high_water_ / 2) {
    paused_ = false;
    if (sock_) {
      read_locked();
      flush_locked();
    }
  }
}

std::size_t SctpCore::send_limit() const {
  return s_.peer_max_message_size == 0 ? kOwnSendLimit : std::min(kOwnSendLimit, s_.peer_max_message_size);
}

bool SctpCore::connected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

SctpStats SctpCore::stats() const {
  std::lock_guard lk(mu_);
  SctpStats st;
  st.queued_bytes = queued_in_;
  st.reading_paused = paused_;
  st.refused_messages = refused_;
  st.channels = streams_.size();
  return st;
}

void SctpCore::set_channel_handler(SctpAssociation::ChannelHandler h) {
  if (!h) return;
  {
    std::lock_guard lk(handler_mu_);
    channel_handler_ = std::move(h);
  }
  channel_handler_ready_.send(true);
}

void SctpCore::set_on_close(std::function<void()> f) {
  bool now = false;
  {
    std::lock_guard lk(handler_mu_);
    if (closed_.load()) now = true;
    else on_close_ = std::move(f);
  }
  if (now && f) qm::asio::post(ex_, std::move(f));
}

qm::Task<void> SctpCore::dispatch_channels(std::shared_ptr<SctpCore> self) {
  auto chans = self->new_channels_;
  auto ready_signal = self->channel_handler_ready_;
  std::weak_ptr<SctpCore> weak = self;
  self.reset();  // the association's life is its owner's business
  auto ready = co_await ready_signal.recv();
  while (auto ch = co_await chans.recv()) {
    if (!ready || !*ready) continue;
    SctpAssociation::ChannelHandler h;
    if (auto c = weak.lock(); c && !c->closed()) {
      std::lock_guard lk(c->handler_mu_);
      h = c->channel_handler_;
    }
    if (!h) continue;
    try {
      co_await h(*ch);
    } catch (...) {
    }
  }
}

qm::Task<qm::Result<void>> SctpCore::wait_connected() {
  auto w = std::make_shared<Outcome<bool>>();
  int now = 0;  // 1 up, 2 closed
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) now = 2;
    else if (connected_) now = 1;
    else connect_waiters_.push_back(w);
  }
  if (now == 1) co_return qm::ok();
  if (now == 2) co_return qm::fail(qm::ErrorKind::closed, "the SCTP association is closed");
  // False both at a close and at the deadline; closed_ tells them apart.
  auto r = co_await w->wait(s_.open_timeout, false);
  if (r) co_return qm::ok();
  if (closed_.load()) co_return qm::fail(qm::ErrorKind::closed, "the SCTP association is closed");
  co_return qm::fail(qm::ErrorKind::timed_out, "the SCTP association did not come up in time");
}

qm::Result<std::shared_ptr<DataChannel>> SctpCore::create_local_locked(const DataChannelInit& init) {
  if (closed_.load() || !sock_) return qm::fail(qm::ErrorKind::closed, "the SCTP association is closed");
  std::uint16_t sid = s_.dtls_client ? 0 : 1;
  while (sid < out_streams_ && streams_.count(sid)) sid = static_cast<std::uint16_t>(sid + 2);
  if (sid >= out_streams_) return qm::fail("no stream is free for another data channel");
  auto ch = std::shared_ptr<DataChannel>(new DataChannel(ex_, weak_from_this(), sid, init,
                                                         DataChannel::State::connecting));
  streams_[sid].ch = ch;
  qm::asio::co_spawn(ex_, DataChannel::pump(ch), qm::asio::detached);
  enqueue_locked(ch, kPpidControl, dcep::encode_open(init), nullptr);
  return ch;
}

qm::Task<qm::Result<std::shared_ptr<DataChannel>>> SctpCore::open_channel(DataChannelInit init) {
  auto up = co_await wait_connected();
  if (!up) co_return std::unexpected(up.error());
  qm::Result<std::shared_ptr<DataChannel>> made;
  {
    std::lock_guard lk(mu_);
    made = create_local_locked(init);
  }
  if (!made) co_return std::unexpected(made.error());
  auto ch = *made;
  auto acked = co_await ch->opened_->wait(s_.open_timeout, false);
  if (acked) co_return ch;
  if (ch->state() == DataChannel::State::connecting) {
    ch->close();
    co_return qm::fail(qm::ErrorKind::timed_out, "the peer did not acknowledge the data channel in time");
  }
  co_return qm::fail(qm::ErrorKind::closed, "the data channel closed while opening");
}

}  // namespace detail

qm::Result<std::shared_ptr<SctpAssociation>> SctpAssociation::start(qm::asio::any_io_executor ex,
                                                                    std::shared_ptr<DatagramTransport> transport,
                                                                    SctpSettings settings) {
  if (!transport) return qm::fail("SCTP needs a transport");
  auto core = std::make_shared<detail::SctpCore>(ex, std::move(transport), settings);
  auto r = core->start();
  if (!r) return std::unexpected(r.error());
  return std::shared_ptr<SctpAssociation>(new SctpAssociation(std::move(core)));
}

SctpAssociation::~SctpAssociation() { core_->close("the association was released"); }

void SctpAssociation::on_data_channel(ChannelHandler h) { core_->set_channel_handler(std::move(h)); }
void SctpAssociation::on_close(std::function<void()> f) { core_->set_on_close(std::move(f)); }
qm::Task<qm::Result<void>> SctpAssociation::wait_connected() { return core_->wait_connected(); }
qm::Task<qm::Result<std::shared_ptr<DataChannel>>> SctpAssociation::open_channel(DataChannelInit init) {
  return core_->open_channel(std::move(init));
}
bool SctpAssociation::is_connected() const { return core_->connected(); }
bool SctpAssociation::is_closed() const { return core_->closed(); }
SctpStats SctpAssociation::stats() const { return core_->stats(); }
void SctpAssociation::close() { core_->close("closed by this side"); }

}  // namespace rtc
