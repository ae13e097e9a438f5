// The router client's readers and writers, without the network.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/text.hpp"
#include "src/upnp/upnp.hpp"

namespace {

using namespace upnp;
using std::nullopt;
using std::optional;
using std::string;

TEST(Ssdp, LocationIsTheFirstNonEmptyLocationHeader) {
  struct Case {
    const char* datagram;
    optional<string> want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n LoCaTiOn :  http://198.18.0.1:5000/d.xml \r\n\r\n",
       "http://198.18.0.1:5000/d.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION:\r\nLOCATION: http://a/b\r\n\r\n", "http://a/b"},
      {"HTTP/1.1 200 OK\nlocation: http://lf-only/x\n\n", "http://lf-only/x"},
      // The value runs to the line's end; a second ":" belongs to it.
      {"LOCATION:http://h:80/x", "http://h:80/x"},
      {"HTTP/1.1 200 OK\r\nLOCATIONS: http://a/b\r\nLOCATIO: http://c/d\r\n\r\n", nullopt},
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.datagram), c.want) << c.datagram;
}

TEST(Ssdp, SearchIsTheFixedText) {
  string s = search_text();
  EXPECT_EQ(s.size(), 137u);
  EXPECT_EQ(s.substr(0, 21), "M-SEARCH * HTTP/1.1\r\n");
  EXPECT_NE(s.find("\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"), string::npos);
  EXPECT_EQ(s.substr(s.size() - 4), "\r\n\r\n");
}

TEST(Description, TagTextTakesTheFirstElementByPrefix) {
  struct Case {
    const char* xml;
    const char* tag;
    optional<string> want;
  } cases[] = {
      {"<a> x </a>", "a", "x"},
      {"<a attr=\"1\">v</a>", "a", "v"},
      // The start tag matches by prefix; the end tag must match exactly.
      {"<ab>v</ab><a>w</a>", "a", "v</ab><a>w"},
      {"<controlURLx>u</controlURL>", "controlURL", "u"},
      {"<a>  </a>", "a", nullopt},
      {"<a>v", "a", nullopt},
      {"<a v", "a", nullopt},
      {"none", "a", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_text(c.xml, c.tag), c.want) << c.xml;
}

string service(const string& type, const string& control) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + type + ":1</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

TEST(Description, ControlUrlIsJoinedToTheDescriptionUrl) {
  const string url = "http://198.18.0.1:5000/dir/file.xml";
  struct Case {
    string description;
    optional<string> want;
  } cases[] = {
      {service("WANIPConnection", "/a/b"), "http://198.18.0.1:5000/a/b"},
      {service("WANIPConnection", "a/b"), "http://198.18.0.1:5000/dir/a/b"},
      {service("WANIPConnection", "http://198.18.0.1:6000/c"), "http://198.18.0.1:6000/c"},
      {service("WANPPPConnection", "/ppp"), "http://198.18.0.1:5000/ppp"},
      // The IP service wins even when the PPP one comes first.
      {service("WANPPPConnection", "/ppp") + service("WANIPConnection", "/ip"), "http://198.18.0.1:5000/ip"},
      {service("WANCommonInterfaceConfig", "/x"), nullopt},
      // The element must close within 800 bytes of the service type.
      {"<serviceType>WANIPConnection</serviceType>" + string(800, ' ') + "<controlURL>/x</controlURL>", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_description(url, c.description), c.want) << c.description;
  EXPECT_EQ(read_description("no-slash", service("WANIPConnection", "rel")), nullopt);
  EXPECT_EQ(read_description("http:no-sep", service("WANIPConnection", "/abs")), nullopt);
}

TEST(Description, ControlUrlMustCloseWithinTheWindow) {
  const string head = "<serviceType>WANIPConnection</serviceType><controlURL>/x";
  const string tail = "</controlURL>";
  const std::size_t fits = 13 + DESCRIPTION_WINDOW - head.size() - tail.size();
  EXPECT_EQ(read_description("http://h/d", head + string(fits, ' ') + tail), "http://h/x");
  EXPECT_EQ(read_description("http://h/d", head + string(fits + 1, ' ') + tail), nullopt);
}

TEST(Http, UrlsAreSplitAndChecked) {
  struct Case {
    const char* url;
    bool ok;
    const char* authority;
    const char* host;
    std::uint16_t port;
    const char* path;
  } cases[] = {
      {"http://198.18.0.1/ctl", true, "198.18.0.1", "198.18.0.1", 80, "/ctl"},
      {"http://198.18.0.1:5000/a?b=c", true, "198.18.0.1:5000", "198.18.0.1", 5000, "/a?b=c"},
      {"http://h:+80", true, "h:+80", "h", 80, "/"},
      {"http://h:65535/", true, "h:65535", "h", 65535, "/"},
      {"http://h:65536/", false},
      {"http://h:/", false},
      {"http://h:+/", false},
      {"http://h:-1/", false},
      {"http://h:99999999999999999999/", false},
      {"http://[::1]:80/", false},
      {"HTTP://h/", false},
      {"https://h/", false},
      {"h/x", false},
      // Text pasted into the request line must not bring its own headers.
      {"http://h/x\r\nX-Evil: 1", false},
      {"http://h/a b", false},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(Http, RequestsAreWrittenExactly) {
  auto u = parse_url("http://198.18.0.1:5000/d.xml");
  ASSERT_TRUE(u);
  EXPECT_EQ(request_text("GET", *u, nullopt, ""),
            "GET /d.xml HTTP/1.1\r\nHost: 198.18.0.1:5000\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  auto plain = parse_url("http://198.18.0.1/ctl");
  ASSERT_TRUE(plain);
  EXPECT_EQ(request_text("POST", *plain, string(SERVICE_TYPE) + "#DeletePortMapping", "abc"),
            "POST /ctl HTTP/1.1\r\nHost: 198.18.0.1\r\nConnection: close\r\n"
            "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n"
            "Content-Type: text/xml\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(Soap, BodiesAreWrittenExactly) {
  const string head =
      "<?xml version=\"1.0\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";
  EXPECT_EQ(external_address_body(),
            head +
                "<s:Body><u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
                "</u:GetExternalIPAddress></s:Body></s:Envelope>");
  EXPECT_EQ(add_mapping_body(18741, "198.18.0.2"),
            head +
                "<s:Body><u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
                "<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>18741</NewExternalPort>\n"
                "<NewProtocol>UDP</NewProtocol>\n<NewInternalPort>18741</NewInternalPort>\n"
                "<NewInternalClient>198.18.0.2</NewInternalClient>\n<NewEnabled>1</NewEnabled>\n"
                "<NewPortMappingDescription>Quillmere</NewPortMappingDescription>\n"
                "<NewLeaseDuration>3600</NewLeaseDuration>\n"
                "</u:AddPortMapping></s:Body></s:Envelope>");
  EXPECT_NE(mapping_entry_body(7).find("\n<NewPortMappingIndex>7</NewPortMappingIndex>\n"), string::npos);
  EXPECT_NE(delete_mapping_body(18741).find("<NewExternalPort>18741</NewExternalPort>\n<NewProtocol>UDP"),
            string::npos);
}

string ok_body(const string& element) {
  return "<s:Envelope><s:Body>" + element + "</s:Body></s:Envelope>";
}

TEST(Soap, SuccessNeedsStatus200AWholeReplyAndTheResponseElement) {
  const string good = ok_body("<u:AddPortMappingResponse xmlns:u=\"x\"></u:AddPortMappingResponse>");
  auto with = [](const string& status, const string& body, const string& extra = "") {
    return status + "\r\nContent-Length: " + std::to_string(body.size()) + extra + "\r\n\r\n" + body;
  };
  struct Case {
    string bytes;
    bool complete;
    bool want;
    const char* why;
  } cases[] = {
      {with("HTTP/1.1 200 OK", good), true, true, "a plain answer"},
      {with("HTTP/1.0 200 OK", ok_body("<m:AddPortMappingResponse/>")), true, true, "another prefix"},
      {with("HTTP/1.1 200 OK", ok_body("<AddPortMappingResponse>")), true, true, "no prefix"},
      {"HTTP/1.1 200 OK\r\n\r\n" + good, true, true, "no Content-Length"},
      {with("HTTP/1.1 500 Internal Server Error", ok_body("<s:Fault/>")), true, false, "a fault"},
      {with("HTTP/1.1 500 Internal Server Error", good), true, false, "an error status"},
      {with("HTTP/1.1 404 Not Found", "<html>AddPortMappingResponse</html>"), true, false, "an error page"},
      {with("HTTP/1.1 200 OK", ok_body("<u:DeletePortMappingResponse/>")), true, false, "another action's answer"},
      {with("HTTP/1.1 200 OK", ok_body("<u:AddPortMappingResponseX/>")), true, false, "a longer name"},
      {with("HTTP/1.1 200 OK", ok_body("<u:AddPortMappingResponse/><s:Fault/>")), true, false, "Fault anywhere"},
      {with("HTTP/1.1 200 OK", good), false, false, "stopped at the deadline"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n" + good, true, false, "shorter than it said"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n" + good, true, false, "a bad length"},
      {"HTTP/1.1 2000 OK\r\n\r\n" + good, true, false, "a bad status line"},
      {"HTTP/1.1 200 OK\r\n" + good, true, false, "no empty line"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_succeeded(parse_reply(c.bytes, c.complete), "AddPortMapping"), c.want) << c.why;
  EXPECT_EQ(parse_reply("HTTP/1.1 200 OK\r\nX: y", true), nullopt);
  auto r = parse_reply("HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body\r\n\r\nmore");
}

TEST(Addresses, ExternalAddressMustBeStrictDottedDecimal) {
  struct Case {
    const char* text;
    optional<std::uint32_t> want;
  } cases[] = {
      {"0.0.0.0", 0u},
      {"198.19.0.1", (198u << 24) | (19u << 16) | 1u},
      {"255.255.255.255", 0xffffffffu},
      {"256.1.1.1", nullopt},
      {"198.019.0.1", nullopt},
      {"1.2.3", nullopt},
      {"1.2.3.4.5", nullopt},
      {"1.2.3.4 ", nullopt},
      {"::1", nullopt},
      {"", nullopt},
      {"1111.2.3.4", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotted(c.text), c.want) << c.text;
  EXPECT_EQ(dotted((198u << 24) | (18u << 16) | 2u), "198.18.0.2");
}

TEST(Addresses, GatewaysMustBeOnThisComputersNetwork) {
  LanAddress lan{*parse_dotted("198.18.0.2"), 24};
  struct Case {
    const char* other;
    bool want;
  } cases[] = {
      {"198.18.0.1", true}, {"198.18.0.254", true}, {"198.18.0.2", true},  {"198.18.1.1", false},
      {"198.19.0.1", false}, {"127.0.0.1", false},  {"198.18.0.0", false}, {"198.18.0.255", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lan.on_network(*parse_dotted(c.other)), c.want) << c.other;
  EXPECT_FALSE((LanAddress{lan.ip, 0}.on_network(*parse_dotted("8.8.8.8"))));
  EXPECT_TRUE((LanAddress{lan.ip, 32}.on_network(lan.ip)));
}

// Mangled gateway texts never crash or hang a reader, and what comes out
// of them still obeys the readers' own rules.
TEST(Readers, SurviveMangledInput) {
  const string samples[] = {
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: http://198.18.0.1:5000/d.xml\r\n\r\n",
      service("WANPPPConnection", "/ppp") + service("WANIPConnection", "ctl/ip"),
      "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" +
          ok_body("<u:GetExternalIPAddressResponse><NewExternalIPAddress>198.19.0.1</NewExternalIPAddress>"
                  "</u:GetExternalIPAddressResponse>"),
      "http://198.18.0.1:+5000/a/b?c",
  };
  std::mt19937 rng(20261226);
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20000; ++round) {
    string s = samples[round % 4];
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 5) {
        case 0: s[at] = char(rng()); break;
        case 1: s.erase(at, 1 + rng() % 16); break;
        case 2: s.insert(at, 1, "<>:/\r\n \xc3\xff"[rng() % 10]); break;
        case 3: s.insert(at, s.substr(at, rng() % 64)); break;
        case 4: s.resize(at); break;
      }
    }
    (void)ssdp_location(s);
    if (auto u = parse_url(s)) {
      EXPECT_EQ(u->path.front(), '/');
    }
    if (auto c = read_description("http://198.18.0.1:5000/d.xml", s)) {
      EXPECT_FALSE(c->empty());
    }
    if (auto t = tag_text(s, "NewExternalIPAddress")) {
      EXPECT_FALSE(t->empty());
    }
    for (bool complete : {true, false}) {
      auto r = parse_reply(s, complete);
      if (r) {
        EXPECT_TRUE(qm::is_valid_utf8(r->body));
      }
      (void)action_succeeded(r, "GetExternalIPAddress");
    }
    (void)parse_dotted(s.substr(0, 20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
