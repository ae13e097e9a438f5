#pragma once
// What the encoders report upward: the local page's last problem (the viewer
// session connects its own record through the sink) and whether this copy
// runs elevated.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace encode {

void set_problem_sink(std::function<void(const std::string&)> sink);
// An empty text clears the problem.
void set_last_problem(std::string_view text);
// The last text given (kept here whatever the sink does).
std::string last_problem();

bool elevated();
#ifdef QM_TEST_HOOKS
void steer_elevated(std::optional<bool> v);
#endif

}  // namespace encode
