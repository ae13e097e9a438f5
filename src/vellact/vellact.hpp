#pragma once
// The agent actions that website control calls ask for: one entry that takes
// the call object and answers with the reply text. The kinds it carries out
// are added here one by one; a kind it does not carry out gets the reply
// "That action is not available.".
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"

namespace vellact {

// Never fails as a call: every failure is a reply with "ok": false.
qm::Task<std::string> dispatch(const nlohmann::json& call);

// {"err":"That action is not available.","id":..,"ok":false,"type":"vell"}
std::string unavailable_reply(std::string_view id);

#ifdef QM_TEST_HOOKS
// Test builds only: dispatch goes to this function instead (empty puts the
// built-in one back).
void test_set_dispatch(std::function<qm::Task<std::string>(const nlohmann::json&)> f);
#endif

}  // namespace vellact
