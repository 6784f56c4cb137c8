#include "package.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace velmora::publish {

namespace {

// DOS date and time of 1980-01-01 00:00:00, the earliest a ZIP entry can carry.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The share of the archive written, on standard error at every tenth.
void print_progress(zip_t* /*archive*/, double done, void* state) {
  auto& printed = *static_cast<int*>(state);
  const int tenth = static_cast<int>(done * 10);
  if (tenth <= printed) return;
  printed = tenth;
  std::fprintf(stderr, "velmora-publish: packed %d%%\n", tenth * 10);
}

std::string zip_reason(zip_t* archive) {
  return zip_strerror(archive);
}

}  // namespace

std::expected<void, std::string> write_package(const std::filesystem::path& client,
                                               const std::filesystem::path& out,
                                               logic::NameRules rules) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  for (fs::recursive_directory_iterator it(client, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.emplace_back(fs::relative(it->path(), client).generic_string(), it->path());
  }
  if (ec) return std::unexpected("cannot read " + client.string() + ": " + ec.message());
  if (files.empty()) return std::unexpected(client.string() + " holds no files");
  for (const auto& [name, path] : files) {
    if (auto checked = logic::check_entry_name(name, rules); !checked) {
      return std::unexpected("cannot publish " + path.string() + ": " +
                             logic::invalid_entry_name(name, checked.error()));
    }
  }
  std::ranges::sort(files);

  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(out.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_error_t why;
    zip_error_init_with_code(&why, error);
    std::string reason = "cannot create " + out.string() + ": " + zip_error_strerror(&why);
    zip_error_fini(&why);
    return std::unexpected(reason);
  }
  for (const auto& [name, path] : files) {
    struct stat info {};
    if (::stat(path.string().c_str(), &info) != 0) {
      return std::unexpected("cannot read " + path.string());
    }
    zip_source_t* source = zip_source_file(archive.get(), path.string().c_str(), 0, -1);
    if (source == nullptr) return std::unexpected(zip_reason(archive.get()));
    const zip_int64_t index =
        zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(zip_reason(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    const zip_uint32_t attributes =
        (static_cast<zip_uint32_t>(S_IFREG) | (static_cast<zip_uint32_t>(info.st_mode) & 07777))
        << 16;
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(archive.get(), at, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
      return std::unexpected(zip_reason(archive.get()));
    }
  }
  int printed = 0;
  zip_register_progress_callback_with_state(archive.get(), 0.01, print_progress, nullptr, &printed);
  if (zip_close(archive.get()) != 0) return std::unexpected(zip_reason(archive.get()));
  archive.release();
  return {};
}

}  // namespace velmora::publish
