#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/peer_user.hpp"

namespace platform::peer_user {
namespace {

// One end of a connection as the kernel's socket tables print it: the
// address as it lies in memory, read in 32-bit words, and the port.
struct End {
  std::array<std::uint32_t, 4> words{};
  std::uint16_t port = 0;
  bool operator==(const End&) const = default;
};

End v4_end(const sockaddr_in& a) {
  End e;
  e.words[0] = a.sin_addr.s_addr;
  e.port = ntohs(a.sin_port);
  return e;
}

// The same IPv4 end as a dual-stack socket of the tcp6 table shows it.
End v4_mapped_end(const sockaddr_in& a) {
  std::array<unsigned char, 16> b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(&b[12], &a.sin_addr.s_addr, 4);
  End e;
  std::memcpy(e.words.data(), b.data(), 16);
  e.port = ntohs(a.sin_port);
  return e;
}

// The two ends as a line of the table prints them: "0100007F:C350
// 0100007F:4976" (each word as the hexadecimal of its value, the port in
// hexadecimal), 32 digits to an address in the tcp6 table.
std::string key_of(const End& local, const End& remote, std::size_t words) {
  std::string k;
  char part[16];
  for (const End* e : {&local, &remote}) {
    if (!k.empty()) k += ' ';
    for (std::size_t w = 0; w < words; ++w) {
      std::snprintf(part, sizeof part, "%08X", static_cast<unsigned>(e->words[w]));
      k += part;
    }
    std::snprintf(part, sizeof part, ":%04X", static_cast<unsigned>(e->port));
    k += part;
  }
  return k;
}

// Where a connection's far end stands in one of the kernel's tables: its
// local end is our peer, its remote end is us.
struct Wanted {
  End local, remote;
  std::size_t index;
};

std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view f = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return f;
}

// Fills in the owning uid of each wanted socket listed in `table`, from one
// reading of it; the others are left as they were. The lines are only
// compared as text until one matches: the table holds every connection of
// the computer.
void find_owners(const char* table, std::size_t words, const std::vector<Wanted>& wanted, std::vector<long>& uid) {
  std::vector<std::string> keys;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_key;
  keys.reserve(wanted.size());
  for (const auto& w : wanted)
    if (uid[w.index] == -1) keys.push_back(key_of(w.local, w.remote, words));
  std::size_t k = 0;
  for (const auto& w : wanted)
    if (uid[w.index] == -1) by_key[keys[k++]].push_back(w.index);
  if (by_key.empty()) return;
  std::string text;
  if (int fd = ::open(table, O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::size_t have = 0;
    for (;;) {
      text.resize(have + (256u << 10));
      ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    ::close(fd);
  }
  std::string_view rest(text);
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
  while (!rest.empty() && !by_key.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    next_field(line);  // "sl:"
    std::string_view local = next_field(line);
    if (line.size() < 1 || line[0] != ' ') continue;
    std::string_view remote = next_field(line);
    if (local.empty() || remote.empty()) continue;
    // Only a live connection has an owner: the kernel lists a closed end
    // (FIN-WAIT-2, TIME-WAIT) as root's, and after a burst of connections
    // such lines are most of the table.
    std::string_view state = next_field(line);
    if (state != "01" && state != "08") continue;  // ESTABLISHED, CLOSE_WAIT
    // Local and remote ends are parted by one blank.
    std::string_view both(local.data(), static_cast<std::size_t>(remote.data() + remote.size() - local.data()));
    auto it = by_key.find(both);
    if (it == by_key.end()) continue;
    for (int skip = 0; skip < 3; ++skip) next_field(line);  // tx:rx, tr:tm, retrnsmt
    std::string_view owner = next_field(line);
    long value = 0;
    bool digits = !owner.empty() && owner.size() < 12;
    for (char c : owner) {
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + (c - '0');
    }
    if (!digits) continue;
    for (std::size_t i : it->second) uid[i] = value;
    by_key.erase(it);
  }
}

// What the kernel's socket lookup says of one wanted socket.
enum class Found { owner, none, unknown };

// Asks the kernel for each wanted socket by its two ends (the socket
// diagnostics of netlink): one lookup in the connection hash each, where the
// table's text costs a line for every socket of the computer, closed ones
// included. A socket found but in no live state counts as none; `unknown`
// where the kernel could not be asked, for the table's text to answer.
void ask_kernel(const std::vector<Wanted>& wanted, std::vector<long>& uid, std::vector<Found>& found) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::uint32_t seq = 0;
  for (const auto& w : wanted) {
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = ++seq;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    // The wanted socket's own end first: the caller's.
    ask.req.id.idiag_src[0] = w.local.words[0];
    ask.req.id.idiag_sport = htons(w.local.port);
    ask.req.id.idiag_dst[0] = w.remote.words[0];
    ask.req.id.idiag_dport = htons(w.remote.port);
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) break;
    alignas(nlmsghdr) char reply[8192];
    bool answered = false;
    while (!answered) {
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n <= 0) break;
      auto len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier question
        answered = true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
          // No such socket; any other error leaves the table's text to answer.
          if (static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) found[w.index] = Found::none;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        const bool same = m->id.idiag_sport == htons(w.local.port) && m->id.idiag_dport == htons(w.remote.port);
        // Only a live connection has an owner: the kernel tells a closed end
        // (FIN-WAIT-2, TIME-WAIT) as root's.
        const bool live = m->idiag_state == TCP_ESTABLISHED || m->idiag_state == TCP_CLOSE_WAIT;
        if (same && live) {
          uid[w.index] = static_cast<long>(m->idiag_uid);
          found[w.index] = Found::owner;
        } else {
          found[w.index] = Found::none;
        }
        break;
      }
    }
    if (!answered) break;  // the kernel did not answer in time: the text answers the rest
  }
  ::close(fd);
}

qm::Result<void> usable(const Ends& e) {
  if (!e.self.address().is_v4() || !e.peer.address().is_v4()) return qm::fail("not an IPv4 connection");
  if ((e.peer.address().to_v4().to_uint() >> 24) != 127) return qm::fail("not a loopback connection");
  return qm::ok();
}

sockaddr_in v4(const qm::asio::ip::tcp::endpoint& e) {
  sockaddr_in a{};
  std::memcpy(&a, e.data(), sizeof a);
  return a;
}

// The uid the kernel shows for an account that has none in this process's
// user namespace; 65534 when the setting cannot be read.
uid_t overflow_uid() {
  long value = 65534;
  if (std::FILE* f = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
    long v = 0;
    if (std::fscanf(f, "%ld", &v) == 1 && v >= 0) value = v;
    std::fclose(f);
  }
  return static_cast<uid_t>(value);
}

}  // namespace

qm::Result<Ends> ends_of(Socket accepted) {
  const int fd = static_cast<int>(accepted);
  sockaddr_in self{}, peer{};
  socklen_t n1 = sizeof self, n2 = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n1) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n2) != 0)
    return qm::fail(std::strerror(errno));
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET || n1 != sizeof self || n2 != sizeof peer)
    return qm::fail("not an IPv4 connection");
  namespace ip = qm::asio::ip;
  return Ends{{ip::address_v4(ntohl(self.sin_addr.s_addr)), ntohs(self.sin_port)},
              {ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port)}};
}

std::vector<qm::Result<bool>> same_users(std::span<const Ends> connections) {
  std::vector<qm::Result<bool>> out(connections.size(), qm::Result<bool>(false));
  // In a user namespace whose map lacks them, every other account reads as
  // the overflow uid. When that is this program's own uid too (a namespace
  // with no map at all), every caller would look like this user's.
  static const uid_t overflow = overflow_uid();
  if (::geteuid() == overflow) {
    for (auto& r : out)
      r = qm::fail("this program runs as the account " + std::to_string(overflow) +
                   ", which the system shows for every account it cannot name, so callers cannot be told apart");
    return out;
  }
  std::vector<long> uid(connections.size(), -1);
  std::vector<Wanted> v4_wanted, v6_wanted;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (auto u = usable(connections[i]); !u) {
      out[i] = std::unexpected(u.error());
      uid[i] = -2;
      continue;
    }
    const auto self = v4(connections[i].self), peer = v4(connections[i].peer);
    v4_wanted.push_back({v4_end(peer), v4_end(self), i});
    // The same IPv4 connection as a dual-stack socket lists it.
    v6_wanted.push_back({v4_mapped_end(peer), v4_mapped_end(self), i});
  }
  std::vector<Found> found(connections.size(), Found::unknown);
  if (!v4_wanted.empty()) ask_kernel(v4_wanted, uid, found);
  // Where the kernel could not be asked, the tables' text; a socket the
  // kernel did not find is no less missing there.
  std::vector<Wanted> text_v4, text_v6;
  for (const auto& w : v4_wanted)
    if (found[w.index] == Found::unknown) text_v4.push_back(w);
  for (const auto& w : v6_wanted)
    if (found[w.index] == Found::unknown) text_v6.push_back(w);
  if (!text_v4.empty()) find_owners("/proc/net/tcp", 1, text_v4, uid);
  bool unresolved = false;
  for (const auto& w : text_v6) unresolved = unresolved || uid[w.index] == -1;
  if (unresolved) find_owners("/proc/net/tcp6", 4, text_v6, uid);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (uid[i] == -2) continue;
    if (uid[i] < 0)
      out[i] = qm::fail(qm::ErrorKind::not_found, "the other end of the connection is not on this computer's list");
    else
      out[i] = static_cast<uid_t>(uid[i]) == ::geteuid();
  }
  return out;
}

std::string listen_error_text(const qm::error_code& ec) { return ec.message(); }

qm::Result<void> exclusive_address(Socket) { return qm::ok(); }

}  // namespace platform::peer_user
