#pragma once
// The one error type of the ICE agent and its gathering. Errors are plain
// values carrying at most one payload text; the WebRTC layer wraps them into
// qm::Error when it needs the project-wide form.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace ice {

enum class IceErrorCode : std::uint8_t {
  ErrUnknownType,
  ErrSchemeType,
  ErrStunQuery,
  ErrInvalidQuery,
  ErrHost,
  ErrPort,
  ErrLocalUfragInsufficientBits,
  ErrLocalPwdInsufficientBits,
  ErrProtoType,
  ErrClosed,
  ErrNoCandidatePairs,
  ErrCanceledByCaller,
  ErrMultipleStart,
  ErrRemoteUfragEmpty,
  ErrRemotePwdEmpty,
  ErrNoOnCandidateHandler,
  ErrMultipleGatherAttempted,
  ErrUsernameEmpty,
  ErrPasswordEmpty,
  ErrAddressParseFailed,
  ErrLiteUsingNonHostCandidates,
  ErrUselessUrlsProvided,
  ErrUnsupportedNat1to1IpCandidateType,
  ErrInvalidNat1to1IpMapping,
  ErrExternalMappedIpNotFound,
  ErrMulticastDnsWithNat1to1IpMapping,
  ErrIneffectiveNat1to1IpMappingHost,
  ErrIneffectiveNat1to1IpMappingSrflx,
  ErrInvalidMulticastDnshostName,
  ErrRestartWhenGathering,
  ErrRunCanceled,
  ErrTcpMuxNotInitialized,
  ErrTcpRemoteAddrAlreadyExists,
  ErrSendPacket,
  ErrAttributeTooShortIceCandidate,
  ErrParseComponent,
  ErrParsePriority,
  ErrParsePort,
  ErrParseRelatedAddr,
  ErrParseType,
  ErrUnknownCandidateType,
  ErrGetXorMappedAddrResponse,
  ErrConnectionAddrAlreadyExist,
  ErrReadingStreamingPacket,
  ErrWriting,
  ErrClosingConnection,
  ErrDetermineNetworkType,
  ErrMissingProtocolScheme,
  ErrTooManyColonsAddr,
  ErrRead,
  ErrUnknownRole,
  ErrMismatchUsername,
  ErrIceWriteStunMessage,
  ErrInvalidUrl,
  ErrUrlParse,
  ErrCandidateIpNotFound,
  ErrNegativeDuration,
  // Variants that carry a payload text.
  ParseInt,
  ParseIp,
  Io,
  Util,
  Stun,
  ParseUrl,
  Mdns,
  Turn,
  Other,
};

inline constexpr int kIceErrorVariants = static_cast<int>(IceErrorCode::Other) + 1;

class IceError {
 public:
  IceError() = default;
  explicit IceError(IceErrorCode c, std::string payload = {}, qm::ErrorKind kind = qm::ErrorKind::other)
      : code_(c), payload_(std::move(payload)), kind_(kind) {}

  IceErrorCode code() const { return code_; }
  // The payload text of a payload variant (empty for the others).
  const std::string& payload() const { return payload_; }
  // For Io: the kind of the operating-system error.
  qm::ErrorKind io_kind() const { return kind_; }
  bool has_payload() const { return code_ >= IceErrorCode::ParseInt; }

  std::string display() const;
  std::string debug() const;
  // The project-wide error value: the display text, with the I/O kind for Io.
  qm::Error to_error() const { return qm::Error{display(), kind_}; }

  bool operator==(IceErrorCode c) const { return code_ == c; }

 private:
  IceErrorCode code_ = IceErrorCode::ErrUnknownType;
  std::string payload_;
  qm::ErrorKind kind_ = qm::ErrorKind::other;
};

// The display text (the name follows the error's own spelling in the module).
std::string fmt_IceError(const IceError& e);
// The variant's name, as the debug form shows it.
std::string_view error_name(IceErrorCode c);

template <class T = void>
using IceResult = std::expected<T, IceError>;

inline std::unexpected<IceError> ice_fail(IceErrorCode c, std::string payload = {}) {
  return std::unexpected<IceError>(IceError(c, std::move(payload)));
}
inline std::unexpected<IceError> ice_fail(const qm::Error& e, IceErrorCode as = IceErrorCode::Util) {
  return std::unexpected<IceError>(IceError(as, e.text, e.kind));
}

}  // namespace ice

// Early return for IceResult chains.
#define ICE_TRY(decl, expr) QM_TRY(decl, expr)
#define ICE_TRY_VOID(expr) QM_TRY_VOID(expr)

// The same inside coroutines.
#define ICE_CO_TRY(decl, expr)                                                      \
  auto QM_CAT(ice_co_try_, __LINE__) = (expr);                                      \
  if (!QM_CAT(ice_co_try_, __LINE__))                                               \
    co_return std::unexpected(QM_CAT(ice_co_try_, __LINE__).error());              \
  decl = std::move(*QM_CAT(ice_co_try_, __LINE__))
#define ICE_CO_TRY_VOID(expr)                                                       \
  do {                                                                              \
    auto ice_co_try_v_ = (expr);                                                    \
    if (!ice_co_try_v_) co_return std::unexpected(ice_co_try_v_.error());          \
  } while (0)
