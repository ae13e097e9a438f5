#include "ice/net.hpp"

namespace ice::sockopt {

// Linux reports no earlier ICMP errors on unconnected UDP sockets.
void quiet_udp_errors(boost::asio::ip::udp::socket&) {}

}  // namespace ice::sockopt
