#pragma once
// The settings of a desk signed in to the test website: sharing on, no
// asking before a viewer sees the screen, no router mapping.
#include "src/e2e/key_material.hpp"
#include "src/public_mode/store/settings.hpp"

namespace test_support {

inline public_mode::Saved signed_in_settings() {
  public_mode::Saved s;
  s.site = "https://site.test";
  s.name = "Desk";
  s.token = "tok";
  s.public_key = "pk";
  s.sharing = true;
  s.ask_view = false;
  s.upnp = false;
  return s;
}

// The same with the website's control calls on and fresh end-to-end key
// material.
inline public_mode::Saved linked_settings() {
  auto s = signed_in_settings();
  s.website_api = true;
  auto [secret, psk] = e2e::new_key_material();
  s.e2e_secret = secret;
  s.e2e_psk = psk;
  return s;
}

}  // namespace test_support
