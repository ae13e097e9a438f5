#include <gtest/gtest.h>

#include "ice/stun.hpp"
#include "base/text.hpp"

using namespace ice;

namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
  std::string clean;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  return *qm::from_hex(clean);
}

// RFC 5769 section 2.1: sample request (SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME).
const std::string_view kRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
// Section 2.2: IPv4 response.
const std::string_view kResponse4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
// Section 2.3: IPv6 response.
const std::string_view kResponse6 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";

const std::string kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

}  // namespace

TEST(Stun, Rfc5769SampleRequestChecks) {
  auto m = stun::decode(hex(kRequest));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->method, stun::kMethodBinding);
  EXPECT_EQ(m->cls, stun::Class::request);
  EXPECT_EQ(stun::username(*m), "evtj:h6vY");
  EXPECT_TRUE(m->has(stun::attr::kIceControlled));
  EXPECT_TRUE(stun::check_integrity(*m, kPassword));
  EXPECT_FALSE(stun::check_integrity(*m, "wrong password"));
  EXPECT_TRUE(stun::check_fingerprint(*m));
}

TEST(Stun, Rfc5769SampleResponsesCarryTheMappedAddress) {
  struct Case {
    std::string_view bytes;
    const char* addr;
  } cases[] = {{kResponse4, "192.0.2.1"}, {kResponse6, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (auto& c : cases) {
    auto m = stun::decode(hex(c.bytes));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->cls, stun::Class::success);
    EXPECT_TRUE(stun::check_integrity(*m, kPassword));
    EXPECT_TRUE(stun::check_fingerprint(*m));
    auto a = stun::xor_mapped_address(*m);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address(), boost::asio::ip::make_address(c.addr));
    EXPECT_EQ(a->port(), 32853);
  }
}

TEST(Stun, BuilderReproducesTheSampleRequest) {
  auto sample = hex(kRequest);
  stun::TransactionId tid;
  std::copy(sample.begin() + 8, sample.begin() + 20, tid.begin());
  stun::Builder b(stun::kMethodBinding, stun::Class::request, tid);
  b.add_text(stun::attr::kSoftware, "STUN test client");
  b.add_u32(stun::attr::kPriority, 0x6e0001ff);
  b.add_u64(stun::attr::kIceControlled, 0x932ff9b151263b36ull);
  b.add_text(stun::attr::kUsername, "evtj:h6vY");
  auto bytes = b.bytes();
  // Everything up to the username's padding is the sample's; the sample pads
  // with blanks and we with zeros, so the integrity is checked, not compared.
  EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.begin() + 73, sample.begin() + 4));
  b.add_integrity(kPassword);
  b.add_fingerprint();
  auto m = stun::decode(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::check_integrity(*m, kPassword));
  EXPECT_TRUE(stun::check_fingerprint(*m));
  EXPECT_EQ(b.bytes().size(), sample.size());
  EXPECT_TRUE(std::equal(sample.begin(), sample.begin() + 4, b.bytes().begin()));
}

TEST(Stun, XorAddressRoundTripsBothFamilies) {
  for (const char* ip : {"203.0.113.7", "2001:db8::5"}) {
    auto tid = stun::new_transaction_id();
    stun::Builder b(stun::kMethodBinding, stun::Class::success, tid);
    SocketAddr a(boost::asio::ip::make_address(ip), 50000);
    b.add_xor_address(stun::attr::kXorMappedAddress, a);
    auto m = stun::decode(b.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transaction_id, tid);
    EXPECT_EQ(*stun::xor_mapped_address(*m), a);
  }
}

TEST(Stun, DecodeRefusesBrokenFraming) {
  auto good = hex(kResponse4);
  auto cut = good;
  cut.pop_back();
  auto bad_len = good;
  bad_len[3] = 0x40;  // length beyond the datagram
  auto bad_attr = good;
  bad_attr[22] = 0x7f;  // first attribute runs past the end
  auto not_stun = good;
  not_stun[0] = 0x80;
  auto cookie = good;
  cookie[4] = 0;
  std::vector<std::vector<std::uint8_t>> broken{cut, bad_len, bad_attr, not_stun, cookie};
  for (const auto& b : broken) {
    auto m = stun::decode(b);
    EXPECT_FALSE(m.has_value());
    if (!m) {
      EXPECT_EQ(m.error().code(), IceErrorCode::Stun);
    }
  }
  std::vector<std::uint8_t> header_only(20, 0);
  header_only[1] = 1;
  header_only[4] = 0x21, header_only[5] = 0x12, header_only[6] = 0xa4, header_only[7] = 0x42;
  EXPECT_TRUE(stun::decode(header_only));
}

TEST(Stun, LooksLikeStunNeedsTwentyBytesAndTheCookie) {
  std::vector<std::uint8_t> b(20, 0);
  b[4] = 0x21, b[5] = 0x12, b[6] = 0xa4, b[7] = 0x42;
  EXPECT_TRUE(stun::looks_like_stun(b));
  b.pop_back();
  EXPECT_FALSE(stun::looks_like_stun(b));
}
