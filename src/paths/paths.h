#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::logic::paths {

// Every file the updater keeps lies in the game's per-user data folder B under the roaming
// application-data folder R: Godot\app_userdata\Velmora on Windows, godot/app_userdata/Velmora on
// Linux. Each function looks R up afresh; if it cannot be found the program ends with the fatal
// error "Failed to get base dirs". Nothing is created, checked or opened.

/// R joined with `relative`.
std::filesystem::path base_dir(const std::filesystem::path& relative);
/// B itself: the data folder.
std::filesystem::path data_dir();
/// B/update_info (no extension).
std::filesystem::path update_info_file();
/// B/install_id: this install's random identity, for staged rollouts.
std::filesystem::path install_id_file();
/// B/key_list: the newest key list this install has accepted, with its signature.
std::filesystem::path key_list_file();
/// B/versions_serial: the highest serial of a signed version list this install has accepted.
std::filesystem::path versions_serial_file();
/// B/pipeline_cache: the window's Vulkan pipeline cache, kept for its next start.
std::filesystem::path pipeline_cache_file();
/// B/updates/velmora-TAG.zip; `\`, `/` and `:` in the tag become `_`, so the result always lies
/// directly in B/updates.
std::filesystem::path update_zip(std::string_view tag);
/// B/client.
std::filesystem::path client_dir();
/// B/client/velmora.exe (Linux: velmora.x86_64).
std::filesystem::path client_executable();
/// B/velmora-updater.exe (Linux: velmora-updater).
std::filesystem::path updater_executable();
/// B/updater.lock: the file whose lock allows one updater at a time to work in B.
std::filesystem::path lock_file();
/// B/updater.log: what each run printed, for support.
std::filesystem::path log_file();
/// B/updater.log.1: the log set aside when it grew past its limit.
std::filesystem::path previous_log_file();

/// The archive file name for a tag: "velmora-" + tag (separators and colons replaced) + ".zip".
std::string update_zip_name(std::string_view tag);

}  // namespace velmora::logic::paths
