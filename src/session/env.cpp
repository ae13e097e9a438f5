#include "src/session/env.hpp"

#include "base/log.hpp"

namespace peer {

SessionEnv::SessionEnv() {
  err_line = [](std::string_view t) { qm::err_line(t); };
  out_line = [](std::string_view t) { qm::out_line(t); };
  make_peer = rtc_peer_maker();
}

SessionEnv& session_env() {
  static SessionEnv env;
  return env;
}

}  // namespace peer
