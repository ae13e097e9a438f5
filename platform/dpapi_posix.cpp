// Stand-in: a reversible transform keyed by a fake account id, so a blob made
// under one account does not open under another.
#include <atomic>
#include <mutex>

#include "platform/dpapi.hpp"

namespace platform {
namespace {
std::mutex g_mu;
DpapiSteer g_steer;
std::atomic<int> g_unprotect_calls{0};
constexpr std::uint8_t kMagic[4] = {'F', 'D', 'P', 'A'};

std::uint8_t key_byte(std::uint64_t account, std::size_t i) {
  std::uint64_t x = account * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  return static_cast<std::uint8_t>(x);
}
}  // namespace

std::optional<qm::Bytes> dpapi_protect(std::span<const std::uint8_t> plain, std::u16string_view) {
  DpapiSteer s;
  {
    std::lock_guard lk(g_mu);
    s = g_steer;
  }
  if (s.fail_protect) return std::nullopt;
  if (s.empty_protect) return qm::Bytes{};
  qm::Bytes out(kMagic, kMagic + 4);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(s.account >> (8 * k)));
  for (std::size_t i = 0; i < plain.size(); ++i) out.push_back(plain[i] ^ key_byte(s.account, i));
  return out;
}

std::optional<qm::Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob) {
  ++g_unprotect_calls;
  DpapiSteer s;
  {
    std::lock_guard lk(g_mu);
    s = g_steer;
  }
  if (s.fail_unprotect || blob.size() < 12 || !std::equal(kMagic, kMagic + 4, blob.begin())) return std::nullopt;
  std::uint64_t account = 0;
  for (int k = 0; k < 8; ++k) account |= std::uint64_t(blob[4 + k]) << (8 * k);
  if (account != s.account) return std::nullopt;
  qm::Bytes out;
  for (std::size_t i = 12; i < blob.size(); ++i) out.push_back(blob[i] ^ key_byte(account, i - 12));
  return out;
}

#ifdef QM_TEST_HOOKS
void steer_dpapi(DpapiSteer s) {
  std::lock_guard lk(g_mu);
  g_steer = s;
}
int dpapi_unprotect_calls() { return g_unprotect_calls; }
#endif

}  // namespace platform
