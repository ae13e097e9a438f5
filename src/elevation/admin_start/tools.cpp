#include "src/elevation/admin_start/tools.hpp"

#include "platform/tools.hpp"

namespace admin_start {

ToolOutput run_tool(std::string_view name, const std::vector<std::string>& args) {
  const char* file = name == "reg" ? "reg.exe" : name == "schtasks" ? "schtasks.exe" : nullptr;
  if (!file) return {"unknown program", -1};
  auto system = platform::system_folder();
  if (!system) return {"the system directory was not found", -1};
  std::string windows = platform::windows_folder().value_or("C:\\Windows");
  auto run = platform::run_program(*system + "\\" + file, args, {{"SystemRoot", windows}, {"windir", windows}},
                                   kToolLimit);
  if (!run.started) return {run.message, -1};
  if (run.code == -1 && !run.message.empty()) return {run.out + run.err + run.message, -1};
  return {run.out + run.err, run.code};
}

std::vector<std::string> owned_args(std::initializer_list<std::string_view> args) {
  std::vector<std::string> out;
  for (auto a : args) out.emplace_back(a);
  return out;
}

}  // namespace admin_start
