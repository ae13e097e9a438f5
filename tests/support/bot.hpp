#pragma once
// The website bot's side of end-to-end calls, written straight on OpenSSL
// (its own key agreement, HKDF and AES-GCM calls), so a test seals calls the
// way a bot does instead of through the host's own code.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace viewers_test {

using Key32 = std::array<std::uint8_t, 32>;

std::string b64url_encode(const std::uint8_t* p, std::size_t n);
std::optional<std::string> b64url_decode_loose(const std::string& s);

class Bot {
 public:
  // From the computer's e2e_secret and e2e_psk as the settings hold them
  // (what the page's key text carries: the public key and the psk).
  Bot(const std::string& secret_hex, const std::string& psk_hex);

  struct Sealed {
    nlohmann::json msg;  // the "e2e" link message
    Key32 reply_key{};
    Key32 one_time{};    // the one-time private key, to reuse it on purpose
  };
  // Seals {"t": t, "m": m} under a fresh one-time key (or the given one).
  Sealed seal(const nlohmann::json& m, std::uint64_t t, const std::string& id,
              std::optional<Key32> one_time = std::nullopt) const;
  // Seals arbitrary body bytes.
  Sealed seal_body(const std::string& body, const std::string& id, std::optional<Key32> one_time = std::nullopt) const;
  // The inner reply of a sealed answer, or nothing when it does not open.
  static std::optional<nlohmann::json> open_reply(const nlohmann::json& reply, const Key32& reply_key);

  const Key32& computer_public() const { return pub_; }

 private:
  Key32 pub_{};
  Key32 psk_{};
};

}  // namespace viewers_test

namespace viewers_test {

// The privacy-mode viewer's side of an access code and of its sealed
// signalling, also straight on OpenSSL.
struct ViewerSide {
  explicit ViewerSide(std::string code);
  std::string code;
  std::string hash;  // what the website is given
  Key32 key{};       // the seal
  // {"box":..,"type":..,"viewer":..} for an inner message.
  nlohmann::json seal(const nlohmann::json& inner, const std::string& viewer) const;
  // The inner text of a sealed signal, or nothing.
  std::optional<std::string> open(const nlohmann::json& sealed) const;
};

}  // namespace viewers_test
