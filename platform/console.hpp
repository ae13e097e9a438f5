#pragma once
// The console and display settings of the process; every call may fail
// silently (a windowed program usually has no console).
#include <string>
#include <string_view>

namespace platform {
void set_console_title(std::u16string_view title);
// Per-monitor DPI awareness, version 2.
void set_dpi_awareness_v2();
#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in's title, as last set.
std::u16string console_title();
#endif
}  // namespace platform
