/*
 * Turns start at login on and off by writing, removing and reading one desktop file. Enabling goes
 * through a temporary file, so the entry's own path never holds a half-written one.
 */
#include "shell/gtk/autostart.hpp"

#include <glib.h>

#include <fstream>

namespace sorvel::shell {
namespace fs = std::filesystem;

namespace {

// Desktop entry Exec values quote arguments containing reserved characters.
std::string quote_exec(const std::string& path) {
  // Two escapes apply: a backslash for shell-like characters and a doubled percent sign for field
  // codes. For example, /opt/a$b%c becomes "/opt/a\$b%%c" with the quotes included.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Autostart Autostart::for_current_user() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return {fs::path(g_get_user_config_dir()) / "autostart" / "com.sorvel.agent.desktop", exe};
}

Result<void> Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return Error{ec.message()};
  const auto tmp = entry.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Sorvel Agent\n"
         "Exec="
      << quote_exec(executable.string())
      << "\n"
         "Icon=sorvel-agent\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
    // Flushing brings a buffered write error to light before the check, and the scope closes the
    // file before the rename.
    f.flush();
    if (!f) return Error{"cannot write " + tmp};
  }
  // Same folder, so the rename replaces an existing entry in one step.
  fs::rename(tmp, entry, ec);
  if (ec) return Error{ec.message()};
  return {};
}

Result<void> Autostart::disable() const {
  std::error_code ec;
  // A missing file sets no error, so disabling twice succeeds.
  fs::remove(entry, ec);
  if (ec) return Error{ec.message()};
  return {};
}

bool Autostart::is_enabled() const {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  // A user may switch an entry off by hiding it instead of deleting it.
  return !g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr);
}

}  // namespace sorvel::shell
