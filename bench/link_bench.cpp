// The website link's reading of large and many-framed texts.
//
// The reader: how long the WebSocket reader takes over one message in many
// small frames (16 MiB in one-byte fragments, with and without pings among
// them; 1 MB in 125-byte frames; 16 MiB in one frame; a stream of empty
// fragments up to the bound), handed over 16 KiB a read as TLS hands it.
//
// The link: how long one text of about 15.7 MB in each form a viewer's
// signal may take holds the link, measured as the time until the link
// answers the ping sent right after it, and whether it wrote the refusal
// line. `--reader` or `--link` runs one half only; `--size N` sets the
// signals' size in bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/link_rig.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using public_mode::WsConn;
using public_mode::WsOp;
using public_mode::ws_server_frame;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Hands a prepared run of bytes to the reader, at most 16 KiB a read.
class BufferStream final : public public_mode::ByteStream {
 public:
  explicit BufferStream(std::string bytes) : bytes_(std::move(bytes)) {}
  qm::Task<qm::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (at_ == bytes_.size()) co_return qm::fail(qm::ErrorKind::unexpected_eof, "the stream ended (unexpected eof)");
    std::size_t n = std::min({buf.size(), bytes_.size() - at_, std::size_t(16384)});
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  qm::Task<qm::Result<void>> write_all(std::span<const std::uint8_t>) override { co_return qm::ok(); }
  void close() override {}

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

std::string fragmented(std::size_t size, std::size_t piece, const std::string& between = {}, std::size_t every = 0) {
  std::string b;
  b.reserve(size / piece * (piece + 4) + 16);
  const std::string part(piece, 'f');
  std::size_t frames = (size + piece - 1) / piece;
  for (std::size_t i = 0; i < frames; ++i) {
    std::size_t n = std::min(piece, size - i * piece);
    b += ws_server_frame(i == 0 ? 1 : 0, n == piece ? part : part.substr(0, n), i + 1 == frames);
    if (every && i % every == every - 1 && i + 1 < frames) b += between;
  }
  return b;
}

void reader_rows(qm::Runtime& rt) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const std::size_t mib16 = WsConn::max_message;
  std::vector<Row> rows;
  rows.push_back({"16 MiB in one-byte fragments", fragmented(mib16, 1)});
  rows.push_back({"16 MiB in one-byte fragments, a ping every 100,000", fragmented(mib16, 1, ws_server_frame(9, "p"), 100'000)});
  rows.push_back({"1 MB in 125-byte frames", fragmented(1'000'000, 125)});
  rows.push_back({"16 MiB in one frame", fragmented(mib16, mib16)});
  {
    std::string e = ws_server_frame(1, "", false);
    const std::string empty = ws_server_frame(0, "", false);
    const std::size_t bound = std::size_t(16) << 20;  // the reader's bound on frames a message
    e.reserve(empty.size() * bound + 8);
    for (std::size_t i = 1; i < bound; ++i) e += empty;
    e += ws_server_frame(0, "z");
    rows.push_back({"16 Mi empty fragments and one more (refused)", std::move(e)});
  }
  std::printf("%-54s %12s %9s %s\n", "reader", "wire bytes", "seconds", "outcome");
  for (auto& r : rows) {
    const std::size_t wire = r.bytes.size();
    auto conn = std::make_shared<WsConn>(std::make_shared<BufferStream>(std::move(r.bytes)), "");
    auto t0 = Clock::now();
    std::size_t controls = 0;
    std::string outcome;
    for (;;) {
      auto f = rt.block_on(conn->read());
      if (!f) {
        outcome = f.error().text;
        break;
      }
      if (f->op == WsOp::text || f->op == WsOp::binary) {
        outcome = "a message of " + std::to_string(f->payload.size()) + " bytes";
        if (controls) outcome += " after " + std::to_string(controls) + " control frames";
        break;
      }
      ++controls;
    }
    double s = since(t0);
    std::printf("%-54s %12zu %9.3f %s\n", r.name, wire, s, outcome.c_str());
  }
}

void link_rows(qm::Runtime& rt, std::size_t size) {
  using namespace link_test;
  EnvScope env;
  public_mode::test_set_save_gate([](const public_mode::Saved&) { return qm::ok(); });
  auto settings = test_settings();
  auto app = std::make_shared<public_mode::AppState>(rt.executor(), "key", settings);
  auto [host, s] = memory_pipe(rt.executor());
  FakeSite site(s, rt.executor());
  auto done = run_memory_link(rt, host, app, settings, env);
  (void)site.next_text();  // the hello
  (void)site.next_text();  // the first ping
  for (std::string viewer : {"v1", "default"}) {
    site.send_json({{"type", "engage"}, {"viewer", viewer}});
    (void)site.next_text();
  }
  // Many small values: what a parse spends longest on.
  auto values = [](std::size_t n) {
    std::string v = "[";
    v.reserve(n + 2);
    while (v.size() + 2 < n) v += "0,";
    return v + "0]";
  };
  const std::string many = values(size);
  const std::string body = R"("viewer":"v1","offer":{"sdp":"o","x":)" + many + "}";
  const std::string object = R"({"type":"webrtc_offer",)" + body + "}";
  struct Form {
    const char* name;
    std::string text;
  } forms[] = {
      {"object", object},
      {"array", R"(["webrtc_offer",{"sdp":"o","x":)" + many + "},null]"},
      {"byte-order mark", "\xef\xbb\xbf" + object},
      {"leading white space", " \r\n\t " + object},
      {"escaped names", R"({"\u0074ype":"webrtc\u005foffer","vi\u0065wer":"v1","x":)" + many + "}"},
      {"the kind after the big member", R"({"viewer":"v1","x":)" + many + R"(,"type":"webrtc_ice_candidate"})"},
      {"no kind", "{" + body + "}"},
      {"a kind the link does not read", R"({"type":"Ping",)" + body + "}"},
  };
  std::printf("\n%-32s %12s %9s %s\n", "link: signal form", "bytes", "hold (s)", "refusal line");
  for (auto& f : forms) {
    const std::string line = "sent a signal of " + std::to_string(f.text.size()) + " bytes";
    site.send_text(f.text);
    auto t0 = Clock::now();
    site.send_json({{"type", "ping"}});
    auto pong = site.next_text(std::chrono::minutes(5));
    double held = since(t0);
    std::printf("%-32s %12zu %9.3f %s%s\n", f.name, f.text.size(), held, env.err.has(line) ? "yes" : "no",
                pong ? "" : " (no pong within 5 minutes)");
  }
  end_link(rt, env, done, &site);
}

}  // namespace

int main(int argc, char** argv) {
  bool reader = true, link = true;
  std::size_t size = 15'700'000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reader") link = false;
    else if (a == "--link") reader = false;
    else if (a == "--size" && i + 1 < argc) size = std::stoul(argv[++i]);
  }
  auto rt = std::move(*qm::Runtime::create(3));
  if (reader) reader_rows(*rt);
  if (link) link_rows(*rt, size);
  else rt->shutdown();
  return 0;
}
