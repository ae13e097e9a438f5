#pragma once
// A user Local AppData folder of its own with the test build's OpenH264
// library installed, for tests that encode and decode for real.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "src/encode/openh264.hpp"
#include "src/encode/problems.hpp"

namespace h264test {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
#endif
}

inline std::filesystem::path dll_source() { return QM_TEST_OPENH264_DLL; }

class LocalAppData : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("qm-h264-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "Quillmere");
    set_env("LOCALAPPDATA", root.string());
    encode::forget_loaded_path();
    // Under wine every process is elevated; the elevated rules have tests of
    // their own.
    encode::steer_elevated(false);
  }
  void TearDown() override {
    encode::steer_elevated(std::nullopt);
    encode::forget_loaded_path();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path lib() const { return root / "Quillmere" / "openh264-2.6.0-win64.dll"; }
  void install() { std::filesystem::copy_file(dll_source(), lib(), std::filesystem::copy_options::overwrite_existing); }
  void write(const std::string& bytes) {
    std::ofstream f(lib(), std::ios::binary);
    f << bytes;
  }
  std::filesystem::path root;
};

}  // namespace h264test
