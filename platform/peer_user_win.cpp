#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/peer_user.hpp"
#include "platform/system.hpp"

namespace platform::peer_user {
namespace {

// A table of the system's TCP connections with their owning processes, for
// one address family; empty when it cannot be read, with the reason in `rc`.
std::vector<unsigned char> tcp_table(ULONG family, DWORD& rc) {
  // Asking for the size costs a whole reading of the table, as much as the
  // copy (under Wine the search of every row's owner, seconds under a crowd
  // of connections): the first try comes with room for more rows than the
  // last reading of this family had, so one call is usually all.
  static std::atomic<DWORD> last_size[2]{};
  auto& last = last_size[family == AF_INET6 ? 1 : 0];
  const DWORD was = last.load(std::memory_order_relaxed);
  std::vector<unsigned char> buf(was + was / 4 + 65536, 0);
  DWORD size = static_cast<DWORD>(buf.size());
  // Connections come and go between the two calls: room for more than the
  // size asked for, and a few tries. Wine counts the table and then copies
  // it, a few times over, and fails with ERROR_OUTOFMEMORY (or
  // ERROR_MORE_DATA) when it grew in between every time: under a churn of
  // connections each reading takes long enough for that.
  for (int i = 0; i < 6; ++i) {
    rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                             TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR && !buf.empty()) {
      // What the table held, from its count: the size asked for next time.
      if (buf.size() >= sizeof(DWORD)) {
        DWORD rows = 0;
        std::memcpy(&rows, buf.data(), sizeof rows);
        const std::size_t row = family == AF_INET6 ? sizeof(MIB_TCP6ROW_OWNER_PID) : sizeof(MIB_TCPROW_OWNER_PID);
        const std::size_t used = 8 + static_cast<std::size_t>(rows) * row;
        if (used < (64u << 20)) last.store(static_cast<DWORD>(used), std::memory_order_relaxed);
      }
      return buf;
    }
    if (rc == NO_ERROR) rc = ERROR_INSUFFICIENT_BUFFER;  // an empty first answer
    if (rc == ERROR_OUTOFMEMORY || rc == ERROR_MORE_DATA) {
      size = static_cast<DWORD>(buf.size());
      continue;
    }
    if (rc != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > (64u << 20)) return {};
    buf.assign(size + size / 4 + 4096, 0);
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

// The owning process of each wanted socket from one copy of the table of one
// address family; a listed owner may be 0 (untold). The wanted socket's local
// end is our peer and its remote end is us; an IPv4 connection that reached
// us from a dual-stack socket is listed as ::ffff:127.x in the IPv6 table.
struct Wanted {
  sockaddr_in self, peer;
  std::size_t index;
};

std::string v4_key(ULONG local_addr, u_short local_port, ULONG remote_addr, u_short remote_port) {
  std::string k(12, '\0');
  std::memcpy(&k[0], &local_addr, 4);
  std::memcpy(&k[4], &local_port, 2);
  std::memcpy(&k[6], &remote_addr, 4);
  std::memcpy(&k[10], &remote_port, 2);
  return k;
}

// Each returns the table's error, NO_ERROR when it was read or not needed.
DWORD owners_v4(const std::vector<Wanted>& wanted, std::vector<std::optional<DWORD>>& owner) {
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  for (const auto& w : wanted)
    if (!owner[w.index])
      by_key[v4_key(w.peer.sin_addr.s_addr, w.peer.sin_port, w.self.sin_addr.s_addr, w.self.sin_port)].push_back(
          w.index);
  if (by_key.empty()) return NO_ERROR;
  DWORD rc = NO_ERROR;
  auto buf = tcp_table(AF_INET, rc);
  if (buf.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return rc == NO_ERROR ? ERROR_INVALID_DATA : rc;
  auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  const std::size_t fit = (buf.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
  const std::size_t n = t->dwNumEntries < fit ? t->dwNumEntries : fit;
  for (std::size_t i = 0; i < n && !by_key.empty(); ++i) {
    const auto& r = t->table[i];
    auto it = by_key.find(v4_key(r.dwLocalAddr, static_cast<u_short>(r.dwLocalPort), r.dwRemoteAddr,
                                 static_cast<u_short>(r.dwRemotePort)));
    if (it == by_key.end()) continue;
    for (std::size_t x : it->second) owner[x] = r.dwOwningPid;
    by_key.erase(it);
  }
  return NO_ERROR;
}

std::string v6_key(const unsigned char* local_addr, u_short local_port, const unsigned char* remote_addr,
                   u_short remote_port) {
  std::string k(36, '\0');
  std::memcpy(&k[0], local_addr, 16);
  std::memcpy(&k[16], &local_port, 2);
  std::memcpy(&k[18], remote_addr, 16);
  std::memcpy(&k[34], &remote_port, 2);
  return k;
}

DWORD owners_v4_mapped(const std::vector<Wanted>& wanted, std::vector<std::optional<DWORD>>& owner) {
  auto mapped = [](const sockaddr_in& a) {
    std::vector<unsigned char> b(16, 0);
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(&b[12], &a.sin_addr.s_addr, 4);
    return b;
  };
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  for (const auto& w : wanted)
    if (!owner[w.index])
      by_key[v6_key(mapped(w.peer).data(), w.peer.sin_port, mapped(w.self).data(), w.self.sin_port)].push_back(
          w.index);
  if (by_key.empty()) return NO_ERROR;
  DWORD rc = NO_ERROR;
  auto buf = tcp_table(AF_INET6, rc);
  if (buf.size() < sizeof(MIB_TCP6TABLE_OWNER_PID)) return rc == NO_ERROR ? ERROR_INVALID_DATA : rc;
  auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  const std::size_t fit = (buf.size() - offsetof(MIB_TCP6TABLE_OWNER_PID, table)) / sizeof(MIB_TCP6ROW_OWNER_PID);
  const std::size_t n = t->dwNumEntries < fit ? t->dwNumEntries : fit;
  for (std::size_t i = 0; i < n && !by_key.empty(); ++i) {
    const auto& r = t->table[i];
    auto it = by_key.find(v6_key(r.ucLocalAddr, static_cast<u_short>(r.dwLocalPort), r.ucRemoteAddr,
                                 static_cast<u_short>(r.dwRemotePort)));
    if (it == by_key.end()) continue;
    for (std::size_t x : it->second) owner[x] = r.dwOwningPid;
    by_key.erase(it);
  }
  return NO_ERROR;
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

// Whether the process `pid` runs as `ours` (this process's TokenUser).
qm::Result<bool> runs_as(DWORD pid, const std::vector<unsigned char>& ours) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return qm::fail("the calling program cannot be opened (" + std::to_string(GetLastError()) + ")");
  auto theirs = process_user(h);
  CloseHandle(h);
  if (theirs.empty()) return qm::fail("the calling program's account cannot be read");
  auto* a = reinterpret_cast<const TOKEN_USER*>(ours.data());
  auto* b = reinterpret_cast<const TOKEN_USER*>(theirs.data());
  return EqualSid(a->User.Sid, b->User.Sid) != FALSE;
}

sockaddr_in v4(const qm::asio::ip::tcp::endpoint& e) {
  sockaddr_in a{};
  std::memcpy(&a, e.data(), sizeof a);
  return a;
}

}  // namespace

qm::Result<Ends> ends_of(Socket accepted) {
  const auto s = static_cast<SOCKET>(accepted);
  sockaddr_in self{}, peer{};
  int n1 = sizeof self, n2 = sizeof peer;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &n1) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n2) != 0)
    return qm::fail("the connection's addresses cannot be read (" + std::to_string(WSAGetLastError()) + ")");
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return qm::fail("not an IPv4 connection");
  namespace ip = qm::asio::ip;
  return Ends{{ip::address_v4(ntohl(self.sin_addr.s_addr)), ntohs(self.sin_port)},
              {ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port)}};
}

std::vector<qm::Result<bool>> same_users(std::span<const Ends> connections) {
  std::vector<qm::Result<bool>> out(connections.size(), qm::Result<bool>(false));
  std::vector<std::optional<DWORD>> owner(connections.size());
  std::vector<bool> done(connections.size(), false);
  std::vector<Wanted> wanted;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto& e = connections[i];
    if (!e.self.address().is_v4() || !e.peer.address().is_v4()) {
      out[i] = qm::fail("not an IPv4 connection");
      done[i] = true;
    } else if ((e.peer.address().to_v4().to_uint() >> 24) != 127) {
      out[i] = qm::fail("not a loopback connection");
      done[i] = true;
    } else {
      wanted.push_back({v4(e.self), v4(e.peer), i});
    }
  }
  const DWORD v4_rc = owners_v4(wanted, owner);
  const DWORD v6_rc = owners_v4_mapped(wanted, owner);
  std::vector<unsigned char> ours;
  bool ours_read = false;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (done[i]) continue;
    if (!owner[i]) {
      if (v4_rc != NO_ERROR)
        out[i] = qm::fail(qm::ErrorKind::not_found,
                          "the system's list of connections cannot be read (" + std::to_string(v4_rc) + ", " +
                              std::to_string(v6_rc) + ")");
      else
        // A table that was read and lacks the caller is not looked at again:
        // under Wine a caller that closed its sending side is on no list, and
        // each such caller would wait out every further look.
        out[i] = qm::fail("the other end of the connection is not on this computer's list");
      continue;
    }
    const DWORD pid = *owner[i];
    if (pid == 0) {
#ifdef QM_TEST_HOOKS
      // Wine lists connections without their owners; test builds can take
      // such a caller for this user's, so the servers can be tried there.
      if (platform::env_var("QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER") == "1") {
        out[i] = true;
        continue;
      }
#endif
      out[i] = qm::fail("the system does not tell which program holds the other end");
      continue;
    }
    if (pid == GetCurrentProcessId()) {
      out[i] = true;
      continue;
    }
    if (!ours_read) {
      ours = process_user(GetCurrentProcess());
      ours_read = true;
    }
    if (ours.empty())
      out[i] = qm::fail("this program's account cannot be read");
    else
      out[i] = runs_as(pid, ours);
  }
  return out;
}

std::string listen_error_text(const qm::error_code& ec) {
  // Some systems (Wine among them) have no words for the socket errors.
  std::string s = ec.message();
  if (!s.empty() && !s.starts_with("Unknown error")) return s;
  if (ec == qm::asio::error::address_in_use) return "Address already in use";
  if (ec == qm::asio::error::access_denied) return "Permission denied";
  return "system error " + std::to_string(ec.value());
}

qm::Result<void> exclusive_address(Socket listener) {
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return qm::fail("the port cannot be held exclusively (" + std::to_string(WSAGetLastError()) + ")");
  return qm::ok();
}

}  // namespace platform::peer_user
