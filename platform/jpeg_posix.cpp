#include "platform/jpeg.hpp"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <csetjmp>

namespace platform::jpeg {

namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
  std::longjmp(e->jump, 1);
}

}  // namespace

qm::Result<std::vector<std::uint8_t>> encode_bgr(std::span<const std::uint8_t> bgr, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t quality) {
  if (width == 0 || height == 0 || bgr.size() < std::size_t(width) * height * 3)
    return qm::fail("picture was not encoded");
  jpeg_compress_struct c{};
  ErrorMgr err{};
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  unsigned char* out = nullptr;
  unsigned long out_len = 0;
  // Nothing with a destructor lives between here and the longjmp target.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return qm::fail("picture was not encoded");
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &out_len);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = std::size_t(width) * 3;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgr.data() + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> bytes(out, out + out_len);
  std::free(out);
  return bytes;
}

}  // namespace platform::jpeg
