/*
 * Gives the update logic's error its user text and its diagnostic form by visiting the stored
 * alternative. Alternatives that wrap another error delegate to it, so texts nest: the step's
 * heading comes first, then the inner error's own text on the next line. An unrecognized channel
 * beta, for instance, reads "Config error:" followed by "Unrecognized update channel beta".
 */
#include "logic/error.h"

#include "support/overloaded.h"
#include "support/path_text.h"

namespace velmora::logic {

using support::Debug;

// Both visitors below use this one conversion, so a path looks the same in the message and in the
// debug form.
std::string display_path(const std::filesystem::path& path) {
  return support::path_to_utf8(path);
}

std::string Error::message() const {
  return std::visit(
      support::Overloaded{
          [](const error::Config& e) { return "Config error:\n" + e.error.message(); },
          [](const error::ParseDateTime& e) {
            return "Failed to parse DateTime from created_at argument:\n" +
                   std::string(support::describe(e.error));
          },
          [](const error::Http& e) { return "HTTP error:\n" + e.error.message(); },
          [](const error::CreateZip& e) { return "Failed to create zip:\n" + e.error.message(); },
          [](const error::ReadZip& e) {
            return "Failed to read zip " + display_path(e.path) + ":\n" + e.error.message();
          },
          [](const error::WriteZip& e) { return "Failed to write zip:\n" + e.error.message(); },
          [](const error::WriteUpdateInfo& e) {
            return "Failed to save update info:\n" + e.error.message();
          },
          [](const error::Unzip& e) {
            return "Failed to unzip to client folder:\n" + e.error.message();
          },
          [](const error::Launch& e) {
            // The message names only the path; the operating-system error of a failed launch
            // appears only in debug().
            return "Failed to launch child process:\n" + display_path(e.path);
          },
      },
      value);
}

Debug Error::debug() const {
  // The inner error's debug value becomes a child of the outer tuple, which keeps the nesting
  // visible instead of flattening it to text.
  return std::visit(
      support::Overloaded{
          [](const error::Config& e) { return Debug::tuple("Config", {e.error.debug()}); },
          [](const error::ParseDateTime& e) {
            // Uses the parse error's name, while message() uses its description.
            return Debug::tuple("ParseDateTime", {Debug::raw(std::string(support::name_of(e.error)))});
          },
          [](const error::Http& e) { return Debug::tuple("Http", {e.error.debug()}); },
          [](const error::CreateZip& e) { return Debug::tuple("CreateZip", {e.error.debug()}); },
          [](const error::ReadZip& e) {
            return Debug::tuple("ReadZip", {Debug::text(display_path(e.path)), e.error.debug()});
          },
          [](const error::WriteZip& e) { return Debug::tuple("WriteZip", {e.error.debug()}); },
          [](const error::WriteUpdateInfo& e) {
            return Debug::tuple("WriteUpdateInfo", {e.error.debug()});
          },
          [](const error::Unzip& e) { return Debug::tuple("Unzip", {e.error.debug()}); },
          [](const error::Launch& e) {
            return Debug::tuple("Launch", {Debug::text(display_path(e.path)), e.error.debug()});
          },
      },
      value);
}

}  // namespace velmora::logic
