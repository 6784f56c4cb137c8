#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::logic::paths {

// Every file the updater keeps lies in the game's per-user data folder B under the roaming
// application-data folder R: Godot\app_userdata\Velmora on Windows, godot/app_userdata/Velmora on
// Linux. `DataFolder::find` and each of the functions after the class look R up afresh; if it
// cannot be found the program ends with the fatal error "Failed to get base dirs". Nothing is
// created, checked or opened.

/// The data folder's paths from one look-up of R, for a run that hands them to whoever needs
/// them (`main` makes one): the layout of the functions below, whatever R becomes later.
class DataFolder {
 public:
  /// R looked up now; the fatal error "Failed to get base dirs" when it cannot be found.
  static DataFolder find();
  /// The data folder B at `root`.
  explicit DataFolder(std::filesystem::path root) : root_(std::move(root)) {}

  /// B itself.
  const std::filesystem::path& data_dir() const { return root_; }
  /// B/update_info (no extension).
  std::filesystem::path update_info_file() const { return root_ / "update_info"; }
  /// B/install_id: this install's random identity, for staged rollouts.
  std::filesystem::path install_id_file() const { return root_ / "install_id"; }
  /// B/key_list: the newest key list this install has accepted, with its signature.
  std::filesystem::path key_list_file() const { return root_ / "key_list"; }
  /// B/versions_serial: the highest serial of a signed version list this install has accepted.
  std::filesystem::path versions_serial_file() const { return root_ / "versions_serial"; }
  /// B/pipeline_cache: the window's Vulkan pipeline cache, kept for its next start.
  std::filesystem::path pipeline_cache_file() const { return root_ / "pipeline_cache"; }
  /// B/updates/velmora-TAG.zip; `\`, `/` and `:` in the tag become `_`, so the result always
  /// lies directly in B/updates.
  std::filesystem::path update_zip(std::string_view tag) const;
  /// B/client.
  std::filesystem::path client_dir() const { return root_ / "client"; }
  /// B/client/velmora.exe (Linux: velmora.x86_64).
  std::filesystem::path client_executable() const;
  /// B/velmora-updater.exe (Linux: velmora-updater).
  std::filesystem::path updater_executable() const;
  /// B/updater.lock: the file whose lock allows one updater at a time to work in B.
  std::filesystem::path lock_file() const { return root_ / "updater.lock"; }
  /// B/updater.log: what each run printed, for support.
  std::filesystem::path log_file() const { return root_ / "updater.log"; }
  /// B/updater.log.1: the log set aside when it grew past its limit.
  std::filesystem::path previous_log_file() const { return root_ / "updater.log.1"; }

 private:
  std::filesystem::path root_;
};

/// R joined with `relative`.
std::filesystem::path base_dir(const std::filesystem::path& relative);
// Each of these is `DataFolder::find()`'s, R looked up afresh on every call.
std::filesystem::path data_dir();
std::filesystem::path update_info_file();
std::filesystem::path install_id_file();
std::filesystem::path key_list_file();
std::filesystem::path versions_serial_file();
std::filesystem::path pipeline_cache_file();
std::filesystem::path update_zip(std::string_view tag);
std::filesystem::path client_dir();
std::filesystem::path client_executable();
std::filesystem::path updater_executable();
std::filesystem::path lock_file();
std::filesystem::path log_file();
std::filesystem::path previous_log_file();

/// The archive file name for a tag: "velmora-" + tag (separators and colons replaced) + ".zip".
std::string update_zip_name(std::string_view tag);

}  // namespace velmora::logic::paths
