#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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

bool parse_end(const std::string& t, std::size_t words, End& out) {
  // "0100007F:4976" or 32 hex digits, ':' and the port.
  if (t.size() != words * 8 + 5 || t[words * 8] != ':') return false;
  for (std::size_t w = 0; w < words; ++w) {
    unsigned v = 0;
    if (std::sscanf(t.substr(w * 8, 8).c_str(), "%8x", &v) != 1) return false;
    out.words[w] = v;
  }
  unsigned p = 0;
  if (std::sscanf(t.substr(words * 8 + 1).c_str(), "%4x", &p) != 1) return false;
  out.port = static_cast<std::uint16_t>(p);
  return true;
}

// The owning uid of the socket whose local end is `local` and remote end
// `remote` in one of the kernel's tables; -1 when it is not there.
long find_owner(const char* table, std::size_t words, const End& local, const End& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    char sl[32], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), "%31s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, queues, timer, retr, &uid) !=
        8)
      continue;
    End l, r;
    if (!parse_end(loc, words, l) || !parse_end(rem, words, r)) continue;
    if (l == local && r == remote) return static_cast<long>(uid);
  }
  return -1;
}

}  // namespace

qm::Result<bool> same_user(Socket accepted) {
  const int fd = static_cast<int>(accepted);
  sockaddr_in self{}, peer{};
  socklen_t n1 = sizeof self, n2 = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n1) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n2) != 0)
    return qm::fail(std::strerror(errno));
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET || n1 != sizeof self || n2 != sizeof peer)
    return qm::fail("not an IPv4 connection");
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return qm::fail("not a loopback connection");
  // The far end's socket: its local end is our peer, its remote end is us.
  long uid = find_owner("/proc/net/tcp", 1, v4_end(peer), v4_end(self));
  if (uid < 0) uid = find_owner("/proc/net/tcp6", 4, v4_mapped_end(peer), v4_mapped_end(self));
  if (uid < 0) return qm::fail("the other end of the connection is not on this computer's list");
  return static_cast<uid_t>(uid) == ::geteuid();
}

qm::Result<void> exclusive_address(Socket) { return qm::ok(); }

}  // namespace platform::peer_user
