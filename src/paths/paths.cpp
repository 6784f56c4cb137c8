#include "paths/paths.h"

#include "platform/data_folder.h"
#include "support/fatal.h"
#include "support/path_text.h"

namespace velmora::logic::paths {

namespace {
#ifdef _WIN32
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
  return *roaming / relative;
}

std::string update_zip_name(std::string_view tag) {
  std::string name = "velmora-";
  for (char c : tag) name += (c == '\\' || c == '/' || c == ':') ? '_' : c;
  name += ".zip";
  return name;
}

std::filesystem::path data_dir() {
  return base_dir(kDataFolder);
}

std::filesystem::path update_info_file() {
  return base_dir(kDataFolder / "update_info");
}

std::filesystem::path install_id_file() {
  return base_dir(kDataFolder / "install_id");
}

std::filesystem::path key_list_file() {
  return base_dir(kDataFolder / "key_list");
}

std::filesystem::path versions_serial_file() {
  return base_dir(kDataFolder / "versions_serial");
}

std::filesystem::path pipeline_cache_file() {
  return base_dir(kDataFolder / "pipeline_cache");
}

std::filesystem::path update_zip(std::string_view tag) {
  return base_dir(kDataFolder / "updates" / support::path_from_utf8(update_zip_name(tag)));
}

std::filesystem::path client_dir() {
  return base_dir(kDataFolder / "client");
}

std::filesystem::path client_executable() {
  return base_dir(kDataFolder / "client" / kClientName);
}

std::filesystem::path updater_executable() {
  return base_dir(kDataFolder / kUpdaterName);
}

std::filesystem::path lock_file() {
  return base_dir(kDataFolder / "updater.lock");
}

std::filesystem::path log_file() {
  return base_dir(kDataFolder / "updater.log");
}

std::filesystem::path previous_log_file() {
  return base_dir(kDataFolder / "updater.log.1");
}

}  // namespace velmora::logic::paths
