/*
 * Supplies the shell's open action. http, https and mailto targets go straight to the desktop's
 * default handler, and an existing local path is first turned into a file URI. Anything else is
 * refused with a message naming the target.
 */
#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "webshell/application.hpp"

namespace webshell {
namespace {

bool has_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bv::Result<void> open_with_default_handler(std::string_view target) {
  const std::string text(target);
  std::string uri;
  if (has_prefix(text, "http://") || has_prefix(text, "https://") || has_prefix(text, "mailto:")) {
    uri = text;
  } else if (!text.empty() && g_file_test(text.c_str(), G_FILE_TEST_EXISTS)) {
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(text.c_str()), &g_object_unref);
    std::unique_ptr<char, decltype(&g_free)> file_uri(g_file_get_uri(file.get()), &g_free);
    uri = file_uri.get();
  } else {
    return bv::fail(fmt::format("Kann nicht geöffnet werden: {}", text));
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // GLib's own message is preferred, and the target text is used only when no GError was set.
    std::string message = fmt::format("Kann nicht geöffnet werden: {}", error != nullptr ? error->message : text);
    g_clear_error(&error);
    return bv::fail(std::move(message));
  }
  return {};
}

}  // namespace

ShellComponent default_shell_component() { return ShellComponent{&open_with_default_handler}; }

}  // namespace webshell
