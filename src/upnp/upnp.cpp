#include "src/upnp/upnp.hpp"

namespace upnp {

void cleanup_job() {}

}  // namespace upnp
