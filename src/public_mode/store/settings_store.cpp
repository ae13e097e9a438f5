#include "src/public_mode/store/settings_store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/elevated.hpp"
#include "src/auth/new_token.hpp"
#include "base/log.hpp"
#include "src/e2e/key_material.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "src/public_mode/store/private_files.hpp"
#include "src/public_mode/store/identity.hpp"

namespace public_mode {
namespace fs = std::filesystem;

namespace {

#ifdef QM_TEST_HOOKS
std::mutex g_gate_mu;
std::function<qm::Result<void>(const Saved&)> g_gate;
#endif

enum class ReadState { missing, unreadable, read };

ReadState read_whole(const fs::path& file, std::string& out) {
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) return ReadState::missing;
  std::ifstream f(file, std::ios::binary);
  if (!f) return ReadState::unreadable;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (f.bad()) return ReadState::unreadable;
  return ReadState::read;
}

std::string system_error_text() {
  int e = errno;
  return e ? std::string(std::strerror(e)) : std::string("the file could not be created");
}

fs::path sibling(const fs::path& file, const char* name) { return file.parent_path() / name; }

// A settings file that is there but cannot be used would be overwritten by
// the first save of a fresh record, taking the sign-in, the linked accounts
// and the end-to-end keys with it. It is moved aside first, never over an
// earlier copy; when even that fails, this run writes no settings at all.
void keep_unusable_file(const fs::path& file) {
  std::error_code ec;
  fs::path aside;
  for (int i = 0; i < 100; ++i) {
    fs::path p = file;
    p += i == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(i);
    if (!fs::exists(fs::symlink_status(p, ec))) {
      aside = p;
      break;
    }
  }
  if (!aside.empty()) {
    fs::rename(file, aside, ec);
    if (!ec) {
      qm::err_line("Quillmere: the settings file could not be read, so it was kept as \"" +
                   platform::path_text(aside.filename()) + "\" and Quillmere starts with fresh settings.");
      return;
    }
  }
  SETTINGS_KEPT = true;
  qm::err_line(
      "Quillmere: the settings file could not be read and could not be moved aside. It stays as it is, and no "
      "settings are saved until Quillmere starts again.");
}

}  // namespace

Saved fresh_settings(const fs::path& file, bool elevated) {
  Saved s;
  auto site = platform::env_var("VELL_PUBLIC_SITE");
  s.site = site ? *site : std::string(BUILT_IN_SITE);
  const fs::path id_file = sibling(file, "machine.id");
  auto here = machine_guid();
  auto id = load_machine_id_from(id_file, here);
  s.public_key = id ? *id : auth::new_token();
  save_machine_id_to(id_file, s.public_key, elevated, here);
  s.name = computer_name();
  auto [secret, psk] = e2e::new_key_material();
  s.e2e_secret = std::move(secret);
  s.e2e_psk = std::move(psk);
  s.upnp = false;
  s.allow_plain = false;
  return s;
}

Saved load_settings_at(const fs::path& file, bool elevated) {
  std::string bytes;
  ReadState rs = read_whole(file, bytes);
  std::optional<Saved> loaded;
  if (rs == ReadState::read) {
    const fs::path id_file = sibling(file, "machine.id");
    if (bytes.empty() || bytes.front() != '{') {
      auto plain = unseal(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (plain) {
        if (auto parsed = parse_settings(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))) {
          bool keys_ok = parse_hex_key(parsed->e2e_secret) && parse_hex_key(parsed->e2e_psk);
          loaded = normalise_settings(std::move(*parsed));
          if (!keys_ok) (void)write_settings_as(file, *loaded, elevated);
        }
      }
    } else if (auto parsed = parse_settings(bytes)) {
      Saved s = normalise_settings(std::move(*parsed));
      auto id = load_machine_id_from(id_file, machine_guid());
      if (!id || *id != s.public_key) {
        s.token.clear();
        s.api_token.clear();
        s.computer_id.clear();
        s.accounts.clear();
        s.name_locked = false;
        s.public_key = auth::new_token();
      }
      if (!write_settings_as(file, s, elevated)) PLAIN_SETTINGS_LEFT = true;
      loaded = std::move(s);
    }
    if (loaded) {
      save_machine_id_to(id_file, loaded->public_key, elevated, machine_guid());
      return std::move(*loaded);
    }
  }
  if (rs == ReadState::unreadable || (rs == ReadState::read && !bytes.empty())) {
    if (!elevated) keep_unusable_file(file);
  }
  return fresh_settings(file, elevated);
}

qm::Result<void> write_settings_as(const fs::path& file, const Saved& s, bool elevated) {
  if (elevated) return qm::ok();
  if (SETTINGS_KEPT) return qm::fail("the settings file could not be read, so no settings are saved this run");
  std::string text = settings_json(s);
  auto sealed = seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) {
    SEAL_FAILED = true;
    qm::err_line(
        "Quillmere: the sign-in file could not be sealed. It was not saved. This computer stays signed in until the "
        "window closes.");
    return qm::fail("could not seal the sign-in file");
  }
  std::error_code ec;
  if (!file.parent_path().empty()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return qm::fail(ec.message());
  }
  const fs::path tmp = sibling(file, "public.json.saving");
  {
    errno = 0;
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return qm::fail(system_error_text());
  }
  restrict_to_user(tmp);
  bool written = false;
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (f) {
      f.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
      f.close();
      written = !f.fail();
    }
  }
  if (!written) {
    platform::delete_file(tmp);
    return qm::fail("could not write the sign-in file");
  }
  if (!replace_file(tmp, file)) {
    platform::delete_file(tmp);
    return qm::fail("could not replace the sign-in file");
  }
  restrict_to_user(file);
  return qm::ok();
}

qm::Result<void> save_settings_as(const fs::path& file, const Saved& s, bool elevated) {
  if (elevated) return qm::fail("an administrator copy does not write settings");
  return write_settings_as(file, s, elevated);
}

Saved load_settings() { return load_settings_at(settings_path(), platform::ELEVATED); }

namespace {
// -1 before the first successful save, else whether it held sharing on.
std::atomic<int> g_sharing_saved{-1};

qm::Result<void> save_settings_once(const Saved& s) {
#ifdef QM_TEST_HOOKS
  {
    std::function<qm::Result<void>(const Saved&)> gate;
    {
      std::lock_guard lk(g_gate_mu);
      gate = g_gate;
    }
    if (gate) return gate(s);
  }
#endif
  return save_settings_as(settings_path(), s, platform::ELEVATED);
}
}  // namespace

qm::Result<void> save_settings(const Saved& s) {
  auto r = save_settings_once(s);
  if (r) g_sharing_saved.store(s.sharing ? 1 : 0);
  return r;
}

std::optional<bool> sharing_saved() {
  int v = g_sharing_saved.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

qm::Result<void> write_settings(const fs::path& file, const Saved& s) {
  return write_settings_as(file, s, platform::ELEVATED);
}

#ifdef QM_TEST_HOOKS
void test_set_save_gate(std::function<qm::Result<void>(const Saved&)> gate) {
  std::lock_guard lk(g_gate_mu);
  g_gate = std::move(gate);
}
#endif

}  // namespace public_mode
