#pragma once
// The settings of a desk signed in to the test website: sharing on, the
// website's control calls on, no asking before a viewer sees the screen, no
// router mapping, and fresh end-to-end key material.
#include "src/e2e/key_material.hpp"
#include "src/public_mode/store/settings.hpp"

namespace test_support {

inline public_mode::Saved linked_settings() {
  public_mode::Saved s;
  s.site = "https://site.test";
  s.name = "Desk";
  s.token = "tok";
  s.public_key = "pk";
  s.sharing = true;
  s.website_api = true;
  s.ask_view = false;
  s.upnp = false;
  auto [secret, psk] = e2e::new_key_material();
  s.e2e_secret = secret;
  s.e2e_psk = psk;
  return s;
}

}  // namespace test_support
