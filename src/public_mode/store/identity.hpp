#pragma once
// The computer's identity file ("machine.id") and its name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/registry.hpp"

namespace public_mode {

// (MachineGuid, the account's SID), or none.
std::optional<std::pair<std::string, std::string>> machine_guid();
// The identity stored in "machine.id" when it belongs to this installation
// and account.
std::optional<std::string> load_machine_id();
// Writes "machine.id" (never in an elevated copy); reports nothing.
void save_machine_id(std::string_view identity);
// This computer's name; never fails.
std::string computer_name();

// The pieces behind them, over given inputs.
using MachinePair = std::pair<std::string, std::string>;
std::optional<MachinePair> machine_pair(const std::optional<platform::WideRead>& guid,
                                        const std::optional<std::string>& sid);
bool valid_identity(std::string_view id);  // 16 to 128 hexadecimal digits
std::optional<std::string> parse_machine_id(std::string_view text, const MachinePair& here);
std::optional<std::string> load_machine_id_from(const std::filesystem::path& file,
                                                const std::optional<MachinePair>& here);
void save_machine_id_to(const std::filesystem::path& file, std::string_view identity, bool elevated,
                        const std::optional<MachinePair>& here);
std::string pick_computer_name(const std::optional<platform::WideRead>& registry,
                               const std::optional<platform::WideRead>& dns,
                               const std::optional<std::string>& env);

}  // namespace public_mode
