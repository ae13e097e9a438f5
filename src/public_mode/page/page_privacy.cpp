// The privacy-mode section of the page and the QR code of a code's link.
#include <mutex>

#include "src/guest/privacy.hpp"
#include "src/public_mode/page/page_html.hpp"
#include "src/qr/qr.hpp"

namespace public_mode {
namespace {

std::string state_word(const guest::RestCode& c, std::uint64_t now) {
  if (c.spent) return "Spent";
  if (c.exp != 0 && c.exp <= now) return "Expired";
  return c.once ? "Active, single-use" : "Active";
}

std::string grouped(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); i += 4) {
    if (i) out += '-';
    out += code.substr(i, 4);
  }
  return out;
}

std::string id_form(std::string_view action, std::string_view key, std::string_view id, std::string_view word) {
  return "<form method=\"post\" action=\"" + std::string(action) + "\"><input type=\"hidden\" name=\"k\" value=\"" +
         html_escape(key) + "\"><input type=\"hidden\" name=\"id\" value=\"" + html_escape(id) +
         "\"><button type=\"submit\">" + std::string(word) + "</button></form>";
}

}  // namespace

std::string qr_grid(std::string_view text) {
  if (text.size() > 62) return {};
  auto m = qr::encode(text, 4, qr::Level::M, 0);
  if (!m) return {};
  std::string s = "<div class=\"qr\" role=\"img\" aria-label=\"QR code\" style=\"display:grid;grid-template-columns:repeat(" +
                  std::to_string(m->size) + ",6px);width:fit-content;background:#fff;padding:12px\">";
  s.reserve(s.size() + static_cast<std::size_t>(m->size * m->size) * 64);
  for (int r = 0; r < m->size; ++r)
    for (int c = 0; c < m->size; ++c) {
      s += "<i style=\"display:block;width:6px;height:6px;background:";
      s += m->at(r, c) ? "#000" : "#fff";
      s += "\"></i>";
    }
  s += "</div>";
  return s;
}

std::string privacy_section(std::string_view key, std::string_view guest_site) {
  std::string s =
      "<h2>Privacy mode</h2><p>Sign in with your email, or use Privacy mode. A code is shown here as text and as a QR "
      "code. It is not kept as text after you close Quillmere. The website stores only a hash. Revoke ends that "
      "viewer's session. Ask before a viewer connects still applies.</p>";
  s += "<form method=\"post\" action=\"/guest/add\"><input type=\"hidden\" name=\"k\" value=\"" + html_escape(key) +
       "\">\n";
  s += "<label>How many<input name=\"count\" inputmode=\"numeric\" value=\"1\"></label>\n";
  s += "<label>Hours until it expires (0 keeps it until you revoke it)<input name=\"hours\" inputmode=\"numeric\" "
       "value=\"0\"></label>\n";
  s += "<label class=\"check\"><input type=\"checkbox\" name=\"once\"> Single-use: one successful connect, then the "
       "code is spent</label>\n";
  s += "<button type=\"submit\">Add access codes</button></form>";
  const std::uint64_t now = guest::now_ms();
  std::lock_guard lk(guest::store_mutex());
  const auto& codes = guest::store().codes;
  if (codes.empty()) return s + "<p>No access codes yet.</p>";
  const auto& shown = guest::live().shown;
  for (const auto& c : codes) {
    s += "<section><p>" + state_word(c, now) + (c.exp != 0 ? " with an expiry" : "") + ".</p>";
    auto it = std::find_if(shown.begin(), shown.end(), [&](const guest::ShownCode& x) { return x.id == c.id; });
    if (it != shown.end()) {
      s += "<label>Access code<textarea readonly rows=\"2\" onclick=\"this.select()\">" +
           html_escape(grouped(it->text)) + "</textarea></label>";
      s += qr_grid(std::string(guest_site) + "/g#" + it->text);
    } else if (!c.spent && guest::is_live(c, now)) {
      s += "<p>This code is still active. The text and QR were shown when it was created and are not kept on "
           "disk.</p>";
    }
    s += id_form("/guest/revoke", key, c.id, "Revoke");
    s += id_form("/guest/change", key, c.id, "Change");
    s += "</section>";
  }
  return s;
}

}  // namespace public_mode
