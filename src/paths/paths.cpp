/*
 * Derives the location of each file the updater keeps from one root path, as pure path arithmetic.
 * `find` asks the platform for the roaming folder, `base_dir` joins the fixed relative folder to
 * it, and the resulting `DataFolder` answers from its stored root. The free functions at the end
 * each build a temporary `DataFolder` and forward to it.
 */
#include "paths/paths.h"

#include "platform/data_folder.h"
#include "support/fatal.h"
#include "support/path_text.h"

namespace velmora::logic::paths {

namespace {
#ifdef _WIN32
// Built during dynamic initialisation, so `find` must not run from another source file's static
// initialiser, which may come first.
const std::filesystem::path kDataFolder =
    std::filesystem::path("Godot") / "app_userdata" / "Velmora";
constexpr const char* kClientName = "velmora.exe";
constexpr const char* kUpdaterName = "velmora-updater.exe";
#else
const std::filesystem::path kDataFolder =
    std::filesystem::path("godot") / "app_userdata" / "Velmora";
constexpr const char* kClientName = "velmora.x86_64";
constexpr const char* kUpdaterName = "velmora-updater";
#endif
}  // namespace

std::filesystem::path base_dir(const std::filesystem::path& relative) {
  auto roaming = platform::roaming_data_dir();
  if (!roaming) support::fatal("Failed to get base dirs");
  // `/` discards its left side when the right is absolute, so `relative` must really be relative.
  return *roaming / relative;
}

std::string update_zip_name(std::string_view tag) {
  std::string name = "velmora-";
  // The tag "v1/2:b" gives "velmora-v1_2_b.zip". Different tags can share a name: "a/b" and "a:b"
  // both become "a_b".
  for (char c : tag) name += (c == '\\' || c == '/' || c == ':') ? '_' : c;
  name += ".zip";
  return name;
}

DataFolder DataFolder::find() {
  return DataFolder(base_dir(kDataFolder));
}

std::filesystem::path DataFolder::update_zip(std::string_view tag) const {
  // Converted explicitly because a path built from a narrow string on Windows is read in the
  // native code page, not as UTF-8.
  return root_ / "updates" / support::path_from_utf8(update_zip_name(tag));
}

std::filesystem::path DataFolder::client_executable() const {
  return client_dir() / kClientName;
}

std::filesystem::path DataFolder::updater_executable() const {
  return root_ / kUpdaterName;
}

std::filesystem::path data_dir() {
  return DataFolder::find().data_dir();
}

std::filesystem::path update_info_file() {
  return DataFolder::find().update_info_file();
}

std::filesystem::path install_id_file() {
  return DataFolder::find().install_id_file();
}

std::filesystem::path key_list_file() {
  return DataFolder::find().key_list_file();
}

std::filesystem::path versions_serial_file() {
  return DataFolder::find().versions_serial_file();
}

std::filesystem::path pipeline_cache_file() {
  return DataFolder::find().pipeline_cache_file();
}

std::filesystem::path update_zip(std::string_view tag) {
  return DataFolder::find().update_zip(tag);
}

std::filesystem::path client_dir() {
  return DataFolder::find().client_dir();
}

std::filesystem::path client_executable() {
  return DataFolder::find().client_executable();
}

std::filesystem::path updater_executable() {
  return DataFolder::find().updater_executable();
}

std::filesystem::path lock_file() {
  return DataFolder::find().lock_file();
}

std::filesystem::path log_file() {
  return DataFolder::find().log_file();
}

std::filesystem::path previous_log_file() {
  return DataFolder::find().previous_log_file();
}

}  // namespace velmora::logic::paths
