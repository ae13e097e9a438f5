#pragma once
// The self-updater's question box: no owner window, the information icon,
// in front and top-most.
#include <functional>
#include <string>

namespace platform {

enum class BoxButtons { yes_no_cancel, ok_cancel };
enum class BoxAnswer { yes, no, ok, cancel, other, failed };

BoxAnswer ask_box(const std::string& text, const std::string& caption, BoxButtons buttons);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in answers what the test's function answers (failed without one).
void steer_ask_box(std::function<BoxAnswer(const std::string& text, BoxButtons buttons)> f);
#endif

}  // namespace platform
