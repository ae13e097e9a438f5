// What the Windows build runs for real: GDI grabs and WIC JPEG (a snapshot
// decodes with WIC's own decoder at the size it reports), and the sentences
// of UI Automation and OCR when the system does not offer them (as under
// wine).
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "src/agent/pictures.hpp"
#include "src/agent/vellact.hpp"

#include <windows.h>
#include <wincodec.h>

namespace vellact_test {
namespace {

using json = nlohmann::json;

std::vector<std::uint8_t> unbase64(const std::string& s) { return qm::base64_decode(s).value_or(qm::Bytes{}); }

// Decodes with WIC; the size of the first frame, or nothing.
std::optional<std::pair<UINT, UINT>> wic_size(const std::vector<std::uint8_t>& jpeg) {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWICImagingFactory* f = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&f))))
    return std::nullopt;
  std::optional<std::pair<UINT, UINT>> out;
  IWICStream* s = nullptr;
  IWICBitmapDecoder* d = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  if (SUCCEEDED(f->CreateStream(&s)) &&
      SUCCEEDED(s->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size()))) &&
      SUCCEEDED(f->CreateDecoderFromStream(s, nullptr, WICDecodeMetadataCacheOnDemand, &d)) &&
      SUCCEEDED(d->GetFrame(0, &frame))) {
    UINT w = 0, h = 0;
    if (SUCCEEDED(frame->GetSize(&w, &h))) out = std::pair{w, h};
  }
  if (frame) frame->Release();
  if (d) d->Release();
  if (s) s->Release();
  f->Release();
  return out;
}

struct Real : ::testing::Test {
  std::unique_ptr<qm::Runtime> rt = std::move(*qm::Runtime::create(2));
  ~Real() override { rt->shutdown(); }
  json run(json call) { return json::parse(rt->block_on(vellact::run_action(call))); }
};

TEST(WindowsPictures, WicEncodesWhatItsDecoderReads) {
  std::vector<std::uint8_t> img(322 * 242 * 4, 90);
  auto j = snapopt::encode_jpeg(img, 322, 242, 40);
  ASSERT_TRUE(j) << j.error().text;
  EXPECT_EQ(wic_size(*j), (std::pair<UINT, UINT>{322, 242}));
  EXPECT_EQ(snapopt::encode_jpeg(img, 7681, 1, 40).error().text, "picture is too large");
}

TEST_F(Real, ASnapshotOfTheRealScreenDecodesAtItsSize) {
  snapopt::test_forget_snapshots();
  auto r = run({{"type", "snap"}, {"id", "s"}, {"w", 320}});
  ASSERT_TRUE(r["ok"]) << r;
  auto size = wic_size(unbase64(r["image"]));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, r["iw"].get<UINT>());
  EXPECT_EQ(size->second, r["ih"].get<UINT>());
  EXPECT_LE(r["iw"].get<int>(), 320);
  // Nothing moves on the test display: the next one says so.
  auto same = run({{"type", "snap"}, {"id", "s"}, {"w", 320}, {"since", r["tok"]}});
  EXPECT_TRUE(same.value("same", false) || same["chg"].size() > 0) << same;
}

TEST_F(Real, UiAutomationAndOcrAnswerTheirSentencesWhenMissing) {
  auto ui = run({{"type", "ui"}, {"id", "u"}, {"scope", "all"}});
  if (!ui["ok"].get<bool>()) {
    EXPECT_EQ(ui["err"], "UI Automation is not available on this computer. Use snapshot or OCR.") << ui;
  }
  auto ocr = run({{"type", "ocr"}, {"id", "o"}});
  if (!ocr["ok"].get<bool>()) {
    EXPECT_EQ(ocr["err"], "Windows OCR has no language. Add a language in Windows settings, or use GET /ui.") << ocr;
  }
}

}  // namespace
}  // namespace vellact_test
