#include "src/vellact/vellact.hpp"

#include <mutex>

#include "base/json_text.hpp"

namespace vellact {

namespace {

#ifdef QM_TEST_HOOKS
std::mutex g_test_mu;
std::function<qm::Task<std::string>(const nlohmann::json&)> g_test;
#endif

std::string id_of(const nlohmann::json& call) {
  if (!call.is_object()) return "";
  auto it = call.find("id");
  return it != call.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string unavailable_reply(std::string_view id) {
  nlohmann::json r = nlohmann::json::object();
  r["err"] = "That action is not available.";
  r["id"] = std::string(id);
  r["ok"] = false;
  r["type"] = "vell";
  return json_text::compact(r);
}

qm::Task<std::string> dispatch(const nlohmann::json& call) {
#ifdef QM_TEST_HOOKS
  std::function<qm::Task<std::string>(const nlohmann::json&)> f;
  {
    std::lock_guard lk(g_test_mu);
    f = g_test;
  }
  if (f) co_return co_await f(call);
#endif
  co_return unavailable_reply(id_of(call));
}

#ifdef QM_TEST_HOOKS
void test_set_dispatch(std::function<qm::Task<std::string>(const nlohmann::json&)> f) {
  std::lock_guard lk(g_test_mu);
  g_test = std::move(f);
}
#endif

}  // namespace vellact
