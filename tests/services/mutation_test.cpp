#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/clipboard.hpp"
#include "platform/user_files.hpp"
#include "src/services/viewer/viewer_files.hpp"
#include "src/services/viewer/requests.hpp"
#include "src/services/viewer/surface.hpp"
#include "src/services/viewer/window_requests.hpp"

// Seeded mutations of well-formed viewer texts through every reader: none may
// crash, hang or trip the sanitizers, and each answers within its bounds.
TEST(ViewerTextMutations, EveryReaderSurvives) {
  namespace uf = platform::user_files;
  uf::standin::reset();
  uf::standin::set_known(uf::Known::documents, u"C:\\Users\\me\\Documents");
  uf::standin::add_file(u"C:\\Users\\me\\Documents\\a.txt", {'a'});
  platform::clipboard::standin::reset();
  const std::vector<std::string> seeds = {
      R"({"t":"dir","id":1,"path":"C:\\Users\\me\\Documents"})",
      R"({"t":"get","id":2,"path":"C:\\Users\\me\\Documents\\a.txt"})",
      R"({"t":"open","id":3,"path":"\\\\?\\C:\\Users\\me\\Documents\\a.txt"})",
      R"({"t":"clip","dir":"put","s":"hello"})",
      R"({"t":"clip","dir":"get"})",
      R"({"t":"vstat","rx":1,"dec":2,"drop":0,"lost":0,"jb":10.5,"rtt":20,"fps":30,"path":"direct"})",
      R"({"t":"q","n":2,"fps":60})",
      R"({"t":"aud","on":true})",
      R"({"t":"surface","slot":1,"kind":"win","id":12})",
      R"({"t":"focus","slot":2})",
      R"({"t":"win","seq":5,"id":"123","op":"move","x":10,"y":20,"w":640,"h":480})",
      R"({"t":"win","seq":6,"id":77,"op":"snap","snap":"left"})",
  };
  const std::string alphabet = "{}[]\":,\\/.-+0123456789eE tnrufalsdirgetwinopq\x00\xff\xc3\xa9";
  std::mt19937 rng(20261226);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t last = services::kNever;
  for (int round = 0; round < 6000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: t.erase(at, 1); break;
        default: t.insert(at, std::string(rng() % 64, '['));  // nesting
      }
    }
    if (auto r = services::handle_file_request(t)) {
      int n = 0;
      while (r->next()) {
        ASSERT_LT(++n, 10);
      }
    }
    auto c = services::parse_clip_request(t);
    if (auto* w = std::get_if<services::ClipWrite>(&c)) {
      ASSERT_LE(w->text.size(), 4 * services::kClipLimit);
    }
    (void)services::log_viewer_stats(t, last, static_cast<std::uint64_t>(round) * 5000);
    (void)services::is_mon_request(t);
    (void)services::parse_quality_request(t);
    (void)services::parse_audio_request(t);
    (void)services::parse_surface_request(t);
    (void)services::parse_window_request(t);
  }
  // Deep nesting and a text at the dispatcher's size bound.
  std::string deep(70000, '[');
  EXPECT_FALSE(services::handle_file_request(deep));
  EXPECT_EQ(services::parse_clip_request(deep).index(), 0u);
  EXPECT_EQ(services::parse_window_request(R"({"t":"win",)" + std::string(60000, '[')).index(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  uf::standin::reset();
}
