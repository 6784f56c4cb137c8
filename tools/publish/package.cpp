/*
 * Turns a client folder into a ZIP archive and, for its large files, an index of their separately
 * compressed pieces. Files are gathered, name-checked and sorted first; each is then added as a
 * libzip source, the large ones through a temporary file of ready-made Deflate data served by a
 * callback. libzip reads that data only when the archive is closed, so the temporary files and
 * callback states must live until then. The finished archive is read back afterwards to complete
 * the index.
 */
#include "package.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "pieces.h"
#include "zip/zip_layout.h"

namespace velmora::publish {

namespace {

// DOS date and time of 1980-01-01 00:00:00, the earliest a ZIP entry can carry.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

// Discards rather than closes, so an early return writes no archive. Discarding also frees the
// sources already added, which removes their temporary files.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The share of the archive written, on standard error at every tenth.
void print_progress(zip_t* /*archive*/, double done, void* state) {
  auto& printed = *static_cast<int*>(state);
  // With `printed` at 0, a share of 0.07 prints nothing; 0.37 gives tenth 3 and "packed 30%", and
  // further calls below 0.4 stay silent.
  const int tenth = static_cast<int>(done * 10);
  if (tenth <= printed) return;
  printed = tenth;
  std::fprintf(stderr, "velmora-publish: packed %d%%\n", tenth * 10);
}

// Copies the text out, since it belongs to the archive and must outlast the discard that follows
// an early return.
std::string zip_reason(zip_t* archive) {
  return zip_strerror(archive);
}

// An entry's data compressed already (in pieces), read from a file: libzip copies it as it is
// and takes the CRC-32 and sizes from here.
struct Compressed {
  std::filesystem::path path;
  logic::PiecedEntry entry;
  std::FILE* file = nullptr;
  // Keeps the reason of a failed command until libzip asks for it with ZIP_SOURCE_ERROR.
  zip_error_t error{};
};

// libzip drives the source through this one function, a command at a time, with `state` pointing
// to the Compressed made for the entry. A failing command stores its reason in `error` and returns
// -1.
zip_int64_t read_compressed(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
  auto& source = *static_cast<Compressed*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source.file = std::fopen(source.path.string().c_str(), "rb");
      if (source.file == nullptr) {
        zip_error_set(&source.error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t count = std::fread(data, 1, static_cast<std::size_t>(length), source.file);
      // A short or zero count alone is not a failure: 0 without a stream error tells libzip that
      // the data has ended.
      if (count == 0 && std::ferror(source.file)) {
        zip_error_set(&source.error, ZIP_ER_READ, errno);
        return -1;
      }
      return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
      if (source.file != nullptr) std::fclose(source.file);
      // Cleared so that ZIP_SOURCE_FREE does not close the same file again.
      source.file = nullptr;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      stat->size = source.entry.uncompressed;
      stat->comp_size = source.entry.compressed;
      // Agrees with the method set on the entry in write_pieced_package; that match makes libzip
      // copy the bytes instead of compressing them again, which would lose the piece boundaries.
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->crc = source.entry.crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    // The last command for this state. The source owns both the temporary file and the state
    // itself, so both end here.
    case ZIP_SOURCE_FREE:
      if (source.file != nullptr) std::fclose(source.file);
      std::filesystem::remove(source.path);
      delete &source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The index's binding to the package: its size and the hash of its bytes from the central
// directory on; each pieced entry checked against the directory as written.
std::expected<void, std::string> bind_index(const std::filesystem::path& out,
                                            logic::PieceIndex& index) {
  std::ifstream in(out, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const auto directory = logic::zip::find_directory(bytes, 0, bytes.size());
  if (!directory) return std::unexpected("the package written has no readable end record");
  // Runs from the directory to the end of the file, end record included; only its first `size`
  // bytes are parsed as directory entries.
  const auto tail = std::span<const std::uint8_t>(bytes).subspan(directory->offset);
  const auto entries = logic::zip::read_directory(
      tail.first(static_cast<std::size_t>(directory->size)), directory->entries);
  if (!entries) return std::unexpected("the package written has no readable directory");
  for (logic::PiecedEntry& entry : index.entries) {
    // Relies on the directory listing entries in the order they were added, since `position` is
    // the index the entry got then.
    const logic::zip::Entry& written = (*entries)[entry.position];
    const auto header = logic::zip::local_header_size(std::span<const std::uint8_t>(bytes).subspan(
        written.local_offset, logic::zip::kLocalFixed));
    if (!header) return std::unexpected("the package written has a malformed local header");
    // The data starts after the whole local header, whose length varies with the name and extra
    // field: a header at 1000 that takes 38 bytes puts the data at 1038.
    entry.offset = written.local_offset + *header;
    if (written.method != ZIP_CM_DEFLATE || written.compressed != entry.compressed ||
        written.uncompressed != entry.uncompressed || written.crc != entry.crc) {
      return std::unexpected("libzip did not write " + written.name + " as it was compressed");
    }
  }
  index.package_size = bytes.size();
  index.tail_hash = logic::piece_hash(tail);
  return {};
}

}  // namespace

std::expected<void, std::string> write_package(const std::filesystem::path& client,
                                               const std::filesystem::path& out,
                                               logic::NameRules rules) {
  // Same archive, with the index dropped.
  auto written = write_pieced_package(client, out, rules);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<logic::PieceIndex, std::string> write_pieced_package(
    const std::filesystem::path& client, const std::filesystem::path& out, logic::NameRules rules) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  for (fs::recursive_directory_iterator it(client, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are tested first because is_regular_file follows them and would accept a link to a
    // file.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.emplace_back(fs::relative(it->path(), client).generic_string(), it->path());
  }
  if (ec) return std::unexpected("cannot read " + client.string() + ": " + ec.message());
  if (files.empty()) return std::unexpected(client.string() + " holds no files");
  // Every name is checked before the archive is opened, so a refused name costs no compression and
  // leaves `out` as it was.
  for (const auto& [name, path] : files) {
    if (auto checked = logic::check_entry_name(name, rules); !checked) {
      return std::unexpected("cannot publish " + path.string() + ": " +
                             logic::invalid_entry_name(name, checked.error()));
    }
  }
  // Directory iteration has no fixed order; sorting by name is what makes the archive
  // reproducible.
  std::ranges::sort(files);

  logic::PieceIndex index;
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(out.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) {
    // There is no archive to ask for a reason when opening fails, so the text is built from the
    // bare code and copied before the error is released.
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
    zip_source_t* source = nullptr;
    if (static_cast<std::uint64_t>(info.st_size) >= kPiecedAtLeast) {
      // Numbered by the pieced entries so far, as in "game.zip.0.deflate" and
      // "game.zip.1.deflate", because all of these files exist together until the archive is
      // closed.
      const fs::path data = out.string() + "." + std::to_string(index.entries.size()) + ".deflate";
      auto pieced = deflate_in_pieces(path, data);
      if (!pieced) {
        fs::remove(data, ec);
        return std::unexpected(std::move(pieced.error()));
      }
      // Taken before the entry is added, so the count equals the index it is about to get: with 3
      // entries present, it becomes entry 3.
      pieced->position = static_cast<std::uint64_t>(zip_get_num_entries(archive.get(), 0));
      index.entries.push_back(*pieced);
      auto* state = new Compressed{.path = data, .entry = *pieced, .file = nullptr, .error = {}};
      zip_error_init(&state->error);
      source = zip_source_function(archive.get(), read_compressed, state);
      // No source took ownership, so the file and the state are cleaned up here.
      if (source == nullptr) {
        fs::remove(data, ec);
        delete state;
        return std::unexpected(zip_reason(archive.get()));
      }
    } else {
      source = zip_source_file(archive.get(), path.string().c_str(), 0, -1);
    }
    if (source == nullptr) return std::unexpected(zip_reason(archive.get()));
    const zip_int64_t index =
        zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The archive owns a source only once the add succeeds. Freeing a pieced one runs
      // ZIP_SOURCE_FREE, which also removes its temporary file.
      zip_source_free(source);
      return std::unexpected(zip_reason(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // The Unix mode sits in the upper 16 bits: permissions 0755 give 0100755, or 0x81ED, and so
    // 0x81ED0000.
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
  // A successful close has already freed the archive, so the deleter must not run; after a failed
  // one it still must.
  archive.release();
  if (!index.entries.empty()) {
    if (auto bound = bind_index(out, index); !bound) return std::unexpected(bound.error());
  }
  return index;
}

}  // namespace velmora::publish
