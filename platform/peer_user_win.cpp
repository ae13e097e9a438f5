#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_user.hpp"
#include "platform/system.hpp"

namespace platform::peer_user {
namespace {

// A table of the system's TCP connections with their owning processes, for
// one address family; empty when it cannot be read.
std::vector<unsigned char> tcp_table(ULONG family) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  // Connections come and go between the two calls: try a few times.
  for (int i = 0; i < 4; ++i) {
    DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR && !buf.empty()) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > (64u << 20)) return {};
    buf.assign(size + 4096, 0);
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

// The owning process of the socket whose local end is `peer` and remote end
// `self`; none when it is not listed (a listed owner may be 0, untold).
std::optional<DWORD> owner_v4(const sockaddr_in& self, const sockaddr_in& peer) {
  auto buf = tcp_table(AF_INET);
  if (buf.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return std::nullopt;
  auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  const std::size_t fit = (buf.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
  const std::size_t n = t->dwNumEntries < fit ? t->dwNumEntries : fit;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = t->table[i];
    if (r.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(r.dwLocalPort) == peer.sin_port &&
        r.dwRemoteAddr == self.sin_addr.s_addr && static_cast<u_short>(r.dwRemotePort) == self.sin_port)
      return r.dwOwningPid;
  }
  return std::nullopt;
}

// The same for a dual-stack socket that reached us through ::ffff:127.x.
std::optional<DWORD> owner_v4_mapped(const sockaddr_in& self, const sockaddr_in& peer) {
  auto mapped = [](const sockaddr_in& a) {
    std::vector<unsigned char> b(16, 0);
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(&b[12], &a.sin_addr.s_addr, 4);
    return b;
  };
  auto buf = tcp_table(AF_INET6);
  if (buf.size() < sizeof(MIB_TCP6TABLE_OWNER_PID)) return std::nullopt;
  auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  const std::size_t fit = (buf.size() - offsetof(MIB_TCP6TABLE_OWNER_PID, table)) / sizeof(MIB_TCP6ROW_OWNER_PID);
  const std::size_t n = t->dwNumEntries < fit ? t->dwNumEntries : fit;
  const auto p = mapped(peer), s = mapped(self);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = t->table[i];
    if (std::memcmp(r.ucLocalAddr, p.data(), 16) == 0 && static_cast<u_short>(r.dwLocalPort) == peer.sin_port &&
        std::memcmp(r.ucRemoteAddr, s.data(), 16) == 0 && static_cast<u_short>(r.dwRemotePort) == self.sin_port)
      return r.dwOwningPid;
  }
  return std::nullopt;
}

// The TokenUser block of a token, or empty.
std::vector<unsigned char> token_user(HANDLE tok) {
  DWORD size = 0;
  GetTokenInformation(tok, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf;
  if (size > 0 && size <= 4096) {
    buf.resize(size);
    if (!GetTokenInformation(tok, TokenUser, buf.data(), size, &size)) buf.clear();
  }
  return buf;
}

std::vector<unsigned char> process_user(HANDLE process) {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &tok)) return {};
  auto u = token_user(tok);
  CloseHandle(tok);
  return u;
}

}  // namespace

qm::Result<bool> same_user(Socket accepted) {
  const auto s = static_cast<SOCKET>(accepted);
  sockaddr_in self{}, peer{};
  int n1 = sizeof self, n2 = sizeof peer;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &n1) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n2) != 0)
    return qm::fail("the connection's addresses cannot be read (" + std::to_string(WSAGetLastError()) + ")");
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return qm::fail("not an IPv4 connection");
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return qm::fail("not a loopback connection");
  auto owner = owner_v4(self, peer);
  if (!owner) owner = owner_v4_mapped(self, peer);
  if (!owner) return qm::fail("the other end of the connection is not on this computer's list");
  const DWORD pid = *owner;
  if (pid == 0) {
#ifdef QM_TEST_HOOKS
    // Wine lists connections without their owners; test builds can take such
    // a caller for this user's, so the servers can be tried there.
    if (platform::env_var("QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER") == "1") return true;
#endif
    return qm::fail("the system does not tell which program holds the other end");
  }
  if (pid == GetCurrentProcessId()) return true;
  auto ours = process_user(GetCurrentProcess());
  if (ours.empty()) return qm::fail("this program's account cannot be read");
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return qm::fail("the calling program cannot be opened (" + std::to_string(GetLastError()) + ")");
  auto theirs = process_user(h);
  CloseHandle(h);
  if (theirs.empty()) return qm::fail("the calling program's account cannot be read");
  auto* a = reinterpret_cast<TOKEN_USER*>(ours.data());
  auto* b = reinterpret_cast<TOKEN_USER*>(theirs.data());
  return EqualSid(a->User.Sid, b->User.Sid) != FALSE;
}

qm::Result<void> exclusive_address(Socket listener) {
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return qm::fail("the port cannot be held exclusively (" + std::to_string(WSAGetLastError()) + ")");
  return qm::ok();
}

}  // namespace platform::peer_user
