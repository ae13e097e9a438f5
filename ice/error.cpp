#include "ice/error.hpp"

#include <array>

namespace ice {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Entry, kIceErrorVariants> kTable = {{
    {"ErrUnknownType", "Unknown type"},
    {"ErrSchemeType", "unknown scheme type"},
    {"ErrStunQuery", "queries not supported in stun address"},
    {"ErrInvalidQuery", "invalid query"},
    {"ErrHost", "invalid hostname"},
    {"ErrPort", "invalid port number"},
    {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"},
    {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"},
    {"ErrProtoType", "invalid transport protocol type"},
    {"ErrClosed", "the agent is closed"},
    {"ErrNoCandidatePairs", "no candidate pairs available"},
    {"ErrCanceledByCaller", "connecting canceled by caller"},
    {"ErrMultipleStart", "attempted to start agent twice"},
    {"ErrRemoteUfragEmpty", "remote ufrag is empty"},
    {"ErrRemotePwdEmpty", "remote pwd is empty"},
    {"ErrNoOnCandidateHandler", "no on_candidate provided"},
    {"ErrMultipleGatherAttempted", "attempting to gather candidates during gathering state"},
    {"ErrUsernameEmpty", "username is empty"},
    {"ErrPasswordEmpty", "password is empty"},
    {"ErrAddressParseFailed", "failed to parse address"},
    {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"},
    {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"},
    {"ErrUnsupportedNat1to1IpCandidateType", "unsupported 1:1 NAT IP candidate type"},
    {"ErrInvalidNat1to1IpMapping", "invalid 1:1 NAT IP mapping"},
    {"ErrExternalMappedIpNotFound", "external mapped IP not found"},
    {"ErrMulticastDnsWithNat1to1IpMapping",
     "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"},
    {"ErrIneffectiveNat1to1IpMappingHost", "1:1 NAT IP mapping for host candidate ineffective"},
    {"ErrIneffectiveNat1to1IpMappingSrflx", "1:1 NAT IP mapping for srflx candidate ineffective"},
    {"ErrInvalidMulticastDnshostName",
     "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
    {"ErrRestartWhenGathering", "ICE Agent can not be restarted when gathering"},
    {"ErrRunCanceled", "run was canceled by done"},
    {"ErrTcpMuxNotInitialized", "TCPMux is not initialized"},
    {"ErrTcpRemoteAddrAlreadyExists", "conn with same remote addr already exists"},
    {"ErrSendPacket", "failed to send packet"},
    {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"},
    {"ErrParseComponent", "could not parse component"},
    {"ErrParsePriority", "could not parse priority"},
    {"ErrParsePort", "could not parse port"},
    {"ErrParseRelatedAddr", "could not parse related addresses"},
    {"ErrParseType", "could not parse type"},
    {"ErrUnknownCandidateType", "unknown candidate type"},
    {"ErrGetXorMappedAddrResponse", "failed to get XOR-MAPPED-ADDRESS response"},
    {"ErrConnectionAddrAlreadyExist", "connection with same remote address already exists"},
    {"ErrReadingStreamingPacket", "error reading streaming packet"},
    {"ErrWriting", "error writing to"},
    {"ErrClosingConnection", "error closing connection"},
    {"ErrDetermineNetworkType", "unable to determine networkType"},
    {"ErrMissingProtocolScheme", "missing protocol scheme"},
    {"ErrTooManyColonsAddr", "too many colons in address"},
    {"ErrRead", "unexpected error trying to read"},
    {"ErrUnknownRole", "unknown role"},
    {"ErrMismatchUsername", "username mismatch"},
    {"ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
    {"ErrInvalidUrl", "invalid url"},
    {"ErrUrlParse", "relative URL without a base"},
    {"ErrCandidateIpNotFound", "Candidate IP could not be found"},
    {"ErrNegativeDuration", "a duration of the agent's configuration is negative"},
    {"ParseInt", "parse int: "},
    {"ParseIp", "parse addr: "},
    {"Io", "io error: "},
    {"Util", ""},
    {"Stun", ""},
    {"ParseUrl", ""},
    {"Mdns", ""},
    {"Turn", ""},
    {"Other", ""},
}};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view error_name(IceErrorCode c) { return kTable[static_cast<std::size_t>(c)].name; }

std::string IceError::display() const {
  const Entry& e = kTable[static_cast<std::size_t>(code_)];
  if (!has_payload()) return std::string(e.text);
  return std::string(e.text) + payload_;
}

std::string IceError::debug() const {
  std::string out(error_name(code_));
  if (has_payload()) out += "(" + quoted(payload_) + ")";
  return out;
}

std::string fmt_IceError(const IceError& e) { return e.display(); }

}  // namespace ice
