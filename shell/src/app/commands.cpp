/*
 * Maps bridge command names to handlers in a table built on the first call. handle_command looks a
 * name up and runs its handler with the app handle and the JSON arguments. Update results become a
 * resolve with their JSON or a reject with their error text. An unknown name yields nothing, so
 * the caller can treat the command as not this program's.
 */
#include "app/commands.hpp"

#include <functional>
#include <map>

#include "app/backend_process.hpp"
#include "update/update_commands.hpp"
#include "webshell/bridge.hpp"

namespace bv::app {
namespace {

using webshell::CommandOutcome;
using Handler = std::function<CommandOutcome(webshell::AppHandle&, const Json&)>;

// The error text travels to the page as a JSON string.
CommandOutcome reject(const std::string& message) { return CommandOutcome::reject(Json(message)); }

// Takes the result by value so its JSON can be moved into the resolve.
CommandOutcome from_result(Result<Json> result) {
  if (!result) return reject(result.error());
  return CommandOutcome::resolve(std::move(result.value()));
}

// Arguments are taken in table order; the first missing or mistyped key
// rejects the call before the command does anything.
const std::map<std::string, Handler, std::less<>>& command_table() {
  // A function-local static, so the table is built once, on first use, and shared by every later
  // call.
  static const std::map<std::string, Handler, std::less<>> table{
      {"check_for_update", [](webshell::AppHandle&, const Json&) { return from_result(update::check_for_update()); }},
      {"get_current_version",
       [](webshell::AppHandle&, const Json&) { return CommandOutcome::resolve(update::get_current_version()); }},
      {"download_update",
       [](webshell::AppHandle& app, const Json& args) {
         auto url = webshell::string_arg(args, "downloadUrl", "download_update");
         if (!url) return reject(url.error());
         auto sha = webshell::string_arg(args, "expectedSha256", "download_update");
         if (!sha) return reject(sha.error());
         return from_result(update::download_update(app, *url, *sha));
       }},
      {"apply_update",
       [](webshell::AppHandle& app, const Json& args) {
         auto path = webshell::string_arg(args, "updatePath", "apply_update");
         if (!path) return reject(path.error());
         // stop_backend_now is handed over so the backend can be stopped before the update
         // restart.
         auto applied = update::apply_update(app, *path, &stop_backend_now);
         if (!applied) return reject(applied.error());
         // On success no answer is sent to the page.
         return CommandOutcome::no_reply();
       }},
  };
  return table;
}

}  // namespace

std::optional<CommandOutcome> handle_command(webshell::AppHandle& app, const std::string& command, const Json& args) {
  const auto& table = command_table();
  const auto found = table.find(command);
  // Declining here is not a rejection; the caller decides what happens to unknown names.
  if (found == table.end()) return std::nullopt;
  return found->second(app, args);
}

}  // namespace bv::app
