// Build-time settings of the application. Change them here; nothing reads a
// configuration file at run time.

#include "app/app_settings.hpp"

#include "embedded_assets.hpp"

namespace bv::app {

webshell::BuildContext build_context() {
  webshell::BuildContext context;

  context.package = {
      .product_name = "Brimvale",
      .version = {.major = 0, .minor = 1, .patch = 0},
      .package_name = "brimvale-desktop",
      .description = "Brimvale — eigenständige Desktop-Banking-App",
      .authors = "Brimvale Team <team@brimvale.invalid>",
      .identifier = "de.brimvale.desktop",
  };

  context.windows = {{
      .label = "main",
      .initial_page = "splash.html",
      .title = "Brimvale",
      .width = 1400.0,
      .height = 900.0,
      .min_width = 1024.0,
      .min_height = 700.0,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .decorations = true,
      .visible = true,
      .focus = true,
      .maximized = false,
      .fullscreen = false,
      .always_on_top = false,
      .skip_taskbar = false,
      .incognito = false,
      .zoom_hotkeys = false,
      .javascript = true,
  }};

  // No content-security policy is added to the app's own pages.
  context.content_security_policy = std::nullopt;

  // Built-ins for the main window's own pages: application queries, events
  // and opening a URL or file with the desktop's default handler. Nothing
  // that starts programs.
  context.policy = {
      .windows = {"main"},
      .local_origin_only = true,
      .granted = {"app.name", "app.version", "event.listen", "event.unlisten", "event.emit", "shell.open"},
  };

  context.assets = embedded::assets();
  context.icon = embedded::icon();
  return context;
}

}  // namespace bv::app
