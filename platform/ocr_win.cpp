// The system's OCR engine through Windows Runtime activation. mingw-w64's
// headers lack the OCR and imaging interfaces, so the ones used are declared
// below in their vtable order.
#include <windows.h>
#include <asyncinfo.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <atomic>
#include <mutex>

#include "platform/ocr.hpp"

namespace platform::ocr {

namespace {

#define QM_PAD(n) virtual HRESULT STDMETHODCALLTYPE pad_##n() = 0

struct IBufferRaw : IInspectable {};

struct IVectorViewRaw : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetAt(unsigned index, IInspectable** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(unsigned* size) = 0;
};

struct FloatRect {
  float x, y, width, height;
};

struct IOcrWordRaw : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_BoundingRect(FloatRect* rect) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};

struct IOcrLineRaw : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Words(IVectorViewRaw** words) = 0;
  QM_PAD(text);
};

struct IOcrResultRaw : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Lines(IVectorViewRaw** lines) = 0;
};

struct IAsyncOcrRaw;
struct IOcrHandlerRaw : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOcrRaw* op, int status) = 0;
};

struct IAsyncOcrRaw : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IOcrHandlerRaw* handler) = 0;
  QM_PAD(get_completed);
  virtual HRESULT STDMETHODCALLTYPE GetResults(IOcrResultRaw** result) = 0;
};

struct IOcrEngineRaw : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RecognizeAsync(IInspectable* bitmap, IAsyncOcrRaw** op) = 0;
};

struct IOcrEngineStaticsRaw : IInspectable {
  QM_PAD(max_image_dimension);
  QM_PAD(available_languages);
  QM_PAD(is_language_supported);
  QM_PAD(try_create_from_language);
  virtual HRESULT STDMETHODCALLTYPE TryCreateFromUserProfileLanguages(IOcrEngineRaw** engine) = 0;
};

struct IDataWriterRaw : IInspectable {
  QM_PAD(unstored_length);
  QM_PAD(get_unicode_encoding);
  QM_PAD(set_unicode_encoding);
  QM_PAD(get_byte_order);
  QM_PAD(set_byte_order);
  QM_PAD(write_byte);
  virtual HRESULT STDMETHODCALLTYPE WriteBytes(UINT32 size, BYTE* bytes) = 0;
  QM_PAD(write_buffer);
  QM_PAD(write_buffer_range);
  QM_PAD(write_boolean);
  QM_PAD(write_guid);
  QM_PAD(write_int16);
  QM_PAD(write_int32);
  QM_PAD(write_int64);
  QM_PAD(write_uint16);
  QM_PAD(write_uint32);
  QM_PAD(write_uint64);
  QM_PAD(write_single);
  QM_PAD(write_double);
  QM_PAD(write_date_time);
  QM_PAD(write_time_span);
  QM_PAD(write_string);
  QM_PAD(measure_string);
  QM_PAD(store_async);
  QM_PAD(flush_async);
  virtual HRESULT STDMETHODCALLTYPE DetachBuffer(IBufferRaw** buffer) = 0;
};

struct ISoftwareBitmapStaticsRaw : IInspectable {
  QM_PAD(copy);
  QM_PAD(convert);
  QM_PAD(convert_with_alpha);
  virtual HRESULT STDMETHODCALLTYPE CreateCopyFromBuffer(IBufferRaw* source, int format, INT32 width, INT32 height,
                                                         IInspectable** bitmap) = 0;
};

#undef QM_PAD

const IID IID_IActivationFactory_ = {0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IAgileObject_ = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
const IID IID_IAsyncInfo_ = {0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOcrEngineStatics_ = {0x5BFFA85A, 0x3384, 0x3540, {0x99, 0x40, 0x69, 0x91, 0x20, 0xD4, 0x28, 0xA8}};
const IID IID_ISoftwareBitmapStatics_ = {0xdf0385db, 0x672f, 0x4a9d, {0x80, 0x6e, 0xc2, 0x44, 0x2f, 0x34, 0x3e, 0x86}};
const IID IID_IDataWriter_ = {0x64b89265, 0xd341, 0x4922, {0xb3, 0x8a, 0xdd, 0x4a, 0xf8, 0x80, 0x8c, 0x4e}};
const IID IID_OcrCompleted_ = {0x989c1371, 0x444a, 0x5e7e, {0xb1, 0x97, 0x9e, 0xaa, 0xf9, 0xd2, 0x82, 0x9a}};

constexpr int BGRA8 = 87;

template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  void** vout() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
};

// A runtime class's factory as `iid`, joining the multithreaded apartment
// and trying once more when the thread has none yet.
void* factory_of(const wchar_t* name, REFIID iid) {
  HSTRING_HEADER header{};
  HSTRING cls = nullptr;
  if (FAILED(WindowsCreateStringReference(name, static_cast<UINT32>(wcslen(name)), &header, &cls))) return nullptr;
  void* f = nullptr;
  HRESULT hr = RoGetActivationFactory(cls, iid, &f);
  if (hr == CO_E_NOTINITIALIZED) {
    CO_MTA_USAGE_COOKIE cookie{};
    (void)CoIncrementMTAUsage(&cookie);
    hr = RoGetActivationFactory(cls, iid, &f);
  }
  return SUCCEEDED(hr) ? f : nullptr;
}

// Factories that any thread may use are kept for the process.
struct Factories {
  std::mutex mu;
  IOcrEngineStaticsRaw* ocr = nullptr;
  IUnknown* writer = nullptr;  // IActivationFactory
  ISoftwareBitmapStaticsRaw* bitmap = nullptr;
};
Factories& factories() {
  static Factories f;
  return f;
}

bool agile(IUnknown* u) {
  IUnknown* a = nullptr;
  if (FAILED(u->QueryInterface(IID_IAgileObject_, reinterpret_cast<void**>(&a))) || !a) return false;
  a->Release();
  return true;
}

template <class T>
T* kept(T*& slot, const wchar_t* name, REFIID iid) {
  if (slot) {
    slot->AddRef();
    return slot;
  }
  auto* f = static_cast<T*>(factory_of(name, iid));
  if (f && agile(f)) {
    slot = f;
    f->AddRef();
  }
  return f;
}

struct ActivationFactoryRaw : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) = 0;
};

// Sets its event when the recognition completes. It owns the event, so a
// recognition that ends after the wait gave up still sets a live one.
class CompletedHandler final : public IOcrHandlerRaw {
 public:
  explicit CompletedHandler(HANDLE event) : event_(event) {}
  HANDLE event() const { return event_; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAgileObject_) || IsEqualIID(riid, IID_OcrCompleted_)) {
      *out = static_cast<IOcrHandlerRaw*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IAsyncOcrRaw*, int) override {
    SetEvent(event_);
    return S_OK;
  }

 private:
  ~CompletedHandler() { CloseHandle(event_); }
  std::atomic<ULONG> refs_{1};
  HANDLE event_;
};

std::u16string text_of(HSTRING h) {
  UINT32 n = 0;
  const wchar_t* p = WindowsGetStringRawBuffer(h, &n);
  return p ? std::u16string(reinterpret_cast<const char16_t*>(p), n) : std::u16string();
}

}  // namespace

std::expected<std::vector<Line>, OcrError> recognize(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                     std::uint32_t height, std::size_t max_lines,
                                                     std::size_t max_words) {
  Ref<IOcrEngineStaticsRaw> statics;
  Ref<IUnknown> writer_factory;
  Ref<ISoftwareBitmapStaticsRaw> bitmap_statics;
  {
    auto& f = factories();
    std::lock_guard lk(f.mu);
    statics.p = kept(f.ocr, L"Windows.Media.Ocr.OcrEngine", IID_IOcrEngineStatics_);
    writer_factory.p = kept(f.writer, L"Windows.Storage.Streams.DataWriter", IID_IActivationFactory_);
    bitmap_statics.p = kept(f.bitmap, L"Windows.Graphics.Imaging.SoftwareBitmap", IID_ISoftwareBitmapStatics_);
  }
  if (!statics.p) return std::unexpected(OcrError::no_engine);
  Ref<IOcrEngineRaw> engine;
  if (FAILED(statics->TryCreateFromUserProfileLanguages(engine.out())) || !engine.p)
    return std::unexpected(OcrError::no_engine);

  if (!writer_factory.p) return std::unexpected(OcrError::writer);
  Ref<IInspectable> writer_obj;
  if (FAILED(static_cast<ActivationFactoryRaw*>(static_cast<IUnknown*>(writer_factory.p))->ActivateInstance(writer_obj.out())) ||
      !writer_obj.p)
    return std::unexpected(OcrError::writer);
  Ref<IDataWriterRaw> writer;
  if (FAILED(writer_obj->QueryInterface(IID_IDataWriter_, writer.vout())) || !writer.p)
    return std::unexpected(OcrError::writer);
  const std::size_t size = std::size_t(width) * height * 4;
  if (FAILED(writer->WriteBytes(static_cast<UINT32>(size), const_cast<BYTE*>(bgra.data()))))
    return std::unexpected(OcrError::writer);
  Ref<IBufferRaw> buffer;
  if (FAILED(writer->DetachBuffer(buffer.out())) || !buffer.p) return std::unexpected(OcrError::writer);

  if (!bitmap_statics.p) return std::unexpected(OcrError::bitmap);
  Ref<IInspectable> bitmap;
  if (FAILED(bitmap_statics->CreateCopyFromBuffer(buffer.p, BGRA8, INT32(width), INT32(height), bitmap.out())) ||
      !bitmap.p)
    return std::unexpected(OcrError::bitmap);

  Ref<IAsyncOcrRaw> op;
  if (FAILED(engine->RecognizeAsync(bitmap.p, op.out())) || !op.p) return std::unexpected(OcrError::start);
  Ref<IAsyncInfo> info;
  if (FAILED(op->QueryInterface(IID_IAsyncInfo_, info.vout())) || !info.p) return std::unexpected(OcrError::wait);
  AsyncStatus status = static_cast<AsyncStatus>(0);
  if (FAILED(info->get_Status(&status))) return std::unexpected(OcrError::wait);
  if (status == static_cast<AsyncStatus>(0)) {  // still running
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return std::unexpected(OcrError::wait);
    auto* handler = new CompletedHandler(event);
    HRESULT hr = op->put_Completed(handler);
    // A recognition is local work; half a minute is far beyond any real one.
    DWORD waited = SUCCEEDED(hr) ? WaitForSingleObject(handler->event(), 30'000) : WAIT_FAILED;
    handler->Release();
    if (waited != WAIT_OBJECT_0) return std::unexpected(OcrError::wait);
  }
  Ref<IOcrResultRaw> result;
  if (FAILED(op->GetResults(result.out())) || !result.p) return std::unexpected(OcrError::wait);
  Ref<IVectorViewRaw> lines;
  if (FAILED(result->get_Lines(lines.out())) || !lines.p) return std::unexpected(OcrError::lines);
  unsigned line_count = 0;
  if (FAILED(lines->get_Size(&line_count))) return std::unexpected(OcrError::lines);

  std::vector<Line> out;
  for (unsigned i = 0; i < line_count && i < max_lines; ++i) {
    Line line;
    Ref<IInspectable> item;
    Ref<IOcrLineRaw> ln;
    Ref<IVectorViewRaw> words;
    unsigned word_count = 0;
    bool ok = SUCCEEDED(lines->GetAt(i, item.out())) && item.p;
    if (ok) ln.p = reinterpret_cast<IOcrLineRaw*>(item.p), item.p = nullptr;
    ok = ok && SUCCEEDED(ln->get_Words(words.out())) && words.p && SUCCEEDED(words->get_Size(&word_count));
    if (ok) {
      std::vector<Word> ws;
      for (unsigned k = 0; k < word_count && k < max_words; ++k) {
        Word w;
        Ref<IInspectable> witem;
        if (FAILED(words->GetAt(k, witem.out())) || !witem.p) {
          w.text.reset();
          ws.push_back(w);
          continue;
        }
        auto* word = reinterpret_cast<IOcrWordRaw*>(witem.p);
        HSTRING t = nullptr;
        if (SUCCEEDED(word->get_Text(&t))) w.text = text_of(t);
        WindowsDeleteString(t);
        FloatRect r{};
        if (SUCCEEDED(word->get_BoundingRect(&r))) {
          w.x = r.x;
          w.y = r.y;
          w.width = r.width;
          w.height = r.height;
        } else {
          w.rect_ok = false;
        }
        ws.push_back(std::move(w));
      }
      line.words = std::move(ws);
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace platform::ocr
