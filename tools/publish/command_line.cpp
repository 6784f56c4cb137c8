// velmora-publish's command line (command_line.h).

#include "command_line.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "sign/release_comment.h"
#include "sign/signed_key_list.h"
#include "support/datetime.h"
#include "support/log.h"

namespace velmora::publish {

namespace sign = velmora::logic::sign;

// The map is built on the first call and lives until the program ends, so the reference stays
// good. Its keys are the command words that `usage_text` looks up.
const std::map<std::string, std::string>& usages() {
  static const std::map<std::string, std::string> texts = {
      {"keygen",
       "usage: velmora-publish keygen SECRET_KEY_FILE [--public-key FILE]\n"
       "  Makes a key pair and prints the public key. Never replaces a file.\n"},
      {"add",
       "usage: velmora-publish add FEED --tag TAG --created-at RFC3339 --client DIR\n"
       "                           --key SECRET_KEY_FILE [--platform linux|windows]\n"
       "                           [--rollout FRACTION] [--expires RFC3339] [--replace] "
       "[--partial]\n"
       "                           [--dry-run] [--json]\n"
       "  Packs DIR (which must hold the platform's executable) as release TAG, signs it and\n"
       "  lists it. --replace: publish other content under a tag already published (never the\n"
       "  newest listed one). --partial: list it although a platform the feed serves has no\n"
       "  package of it yet. --dry-run: say what would change and change nothing.\n"
       "  The version list is signed with KEY, expiring at --expires (30 days by default).\n"},
      {"rollout",
       "usage: velmora-publish rollout FEED --tag TAG --fraction FRACTION [--key SECRET_KEY_FILE]\n"
       "                               [--expires RFC3339] [--dry-run]\n"
       "  Offers a listed release to FRACTION (0 to 1) of installs; 0 halts it. The version list\n"
       "  is signed with KEY (30 days by default); without it, sign it with versions.\n"},
      {"revert",
       "usage: velmora-publish revert FEED --tag NEW_TAG --from OLD_TAG --key SECRET_KEY_FILE\n"
       "                              [--created-at RFC3339] [--expires RFC3339]\n"
       "  Publishes the packages of the listed release OLD_TAG again as NEW_TAG, newer than\n"
       "  every listed release: the way back from a bad release.\n"},
      {"versions",
       "usage: velmora-publish versions FEED --key SECRET_KEY_FILE --expires RFC3339\n"
       "  Signs the version list again, serial one higher, expiring at --expires: run it on a\n"
       "  schedule, well before the list expires, so that builds with a root key take it.\n"},
      {"verify",
       "usage: velmora-publish verify FEED [--public-key KEY]... [--root-public-key KEY]\n"
       "                              [--warn-days DAYS] [--json]\n"
       "  Checks what a player of each platform the feed serves gets. Status 1 on any failure.\n"},
      {"keys",
       "usage: velmora-publish keys FEED --root ROOT_SECRET_KEY_FILE [--add KEY]... "
       "[--remove KEY]...\n"
       "                            --expires RFC3339 [--force] [--dry-run]\n"
       "  Publishes the key list signed by the root key. --force: remove a key that signed a\n"
       "  listed release.\n"},
  };
  return texts;
}

std::string usage_text() {
  std::string text;
  // The words are listed by hand because the map would give them in alphabetical order, add before
  // keygen. `at` throws std::out_of_range for a word without an entry, so a command renamed here
  // must be renamed in `usages` too.
  for (const char* command : {"keygen", "add", "rollout", "revert", "versions", "verify", "keys"}) {
    text += usages().at(command);
  }
  return text +
         "       velmora-publish --version | --help | COMMAND --help\n"
         "exit status: 0 done (verify: no check failed), 1 failed or refused, 2 usage\n";
}

namespace {

// `repeatable` options may be given more than once; the others at most once. `switches` take no
// value.
Options read_options(int argc, char** argv, const std::vector<std::string>& allowed,
                     const std::vector<std::string>& repeatable = {},
                     const std::vector<std::string>& switches = {}) {
  Options options;
  const auto among = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // argv[0] is the program and argv[1] the command word, so the options begin at 2.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Only a leading "--" makes an option: "-x" is taken as positional, and a bare "--" gives an
    // empty name, which is refused as unknown.
    if (!arg.starts_with("--")) {
      options.positional.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    // Switches come first because they must not consume the next word. One given twice is stored
    // twice, which `Options::flag` doesn't notice.
    if (among(switches, name)) {
      options.flags.push_back(name);
      continue;
    }
    // The name is the whole word after "--", so "--tag=v1" is looked up as "tag=v1" and refused;
    // the value has to be a word of its own.
    if (!among(allowed, name) && !among(repeatable, name)) throw Usage{"unknown option " + arg};
    if (i + 1 >= argc) throw Usage{arg + " needs a value"};
    // The value is taken as it stands, even when it begins with "--": "--tag --json" sets tag to
    // "--json". For a single option, `emplace` leaves an earlier value alone and returns false,
    // which is how a second use is caught.
    if (among(repeatable, name)) {
      options.repeated[name].emplace_back(argv[i + 1]);
    } else if (!options.named.emplace(name, argv[i + 1]).second) {
      throw Usage{arg + " is given twice"};
    }
    // Steps over the value, which would otherwise be read again as a positional argument or an
    // option.
    ++i;
  }
  return options;
}

}  // namespace

// Checks names only: a missing option shows up when the command calls `Options::required`, and the
// number of positional arguments is left to the command. A word that matches no branch gets the
// options of keys, so a new command needs its own branch before the last return.
Options command_options(const std::string& command, int argc, char** argv) {
  if (command == "keygen") return read_options(argc, argv, {"public-key"});
  if (command == "add") {
    return read_options(argc, argv,
                        {"tag", "created-at", "client", "key", "platform", "rollout", "expires"},
                        {}, {"replace", "partial", "dry-run", "json"});
  }
  if (command == "rollout") {
    return read_options(argc, argv, {"tag", "fraction", "key", "expires"}, {}, {"dry-run"});
  }
  if (command == "revert") {
    return read_options(argc, argv, {"tag", "from", "created-at", "key", "expires"});
  }
  if (command == "versions") return read_options(argc, argv, {"key", "expires"});
  if (command == "verify") {
    // Being repeatable here, public-key lands in `repeated` and is read with `all`; for keygen the
    // same name lands in `named`.
    return read_options(argc, argv, {"root-public-key", "warn-days"}, {"public-key"}, {"json"});
  }
  return read_options(argc, argv, {"root", "expires"}, {"add", "remove"}, {"force", "dry-run"});
}

void progress(const std::string& text) {
  std::cerr << "velmora-publish: " << text << "\n" << std::flush;
}

void check_tag(const std::string& tag) {
  // "." and ".." are printable ASCII, but as a folder name they would mean the feed's own folders,
  // so they are refused by name. The backslash is refused as well because it separates paths on
  // Windows.
  if (!sign::valid_tag(tag) || tag == "." || tag == ".." ||
      tag.find_first_of("/\\") != std::string::npos) {
    throw Failure{"the tag must be printable ASCII without spaces or slashes"};
  }
}

std::string now_text() {
  // The log's stamp without its milliseconds.
  std::string text = velmora::support::log::timestamp(std::chrono::system_clock::now());
  // Everything from the first dot on is dropped before "Z" is added. Without a dot, `find` gives
  // npos and the whole text is kept.
  return text.substr(0, text.find('.')) + "Z";
}

std::string future_time(const std::string& text) {
  const auto time = velmora::support::DateTime::parse_rfc3339(text);
  // The text must also survive a trip through a key list comment, so a spelling that its parser
  // refuses stops here, before anything is signed. The serial 1 only fills the field.
  if (!time ||
      !sign::KeyListComment::parse(sign::KeyListComment{.serial = 1, .expires = text}.text())) {
    throw Failure{"--expires must be an RFC 3339 date-time with \"T\" and an upper-case \"Z\""};
  }
  // Compares whole seconds, and the present second is too late: at 12:00:00.9 an expiry of
  // 12:00:00 is refused and 12:00:01 passes.
  if (time->instant().seconds <= std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) {
    throw Failure{"--expires must lie in the future"};
  }
  // Returned as typed, not reformatted.
  return text;
}

std::string versions_expiry(const Options& options) {
  if (options.named.contains("expires")) return future_time(options.required("expires"));
  // The default skips `future_time`, since it lies ahead by construction: 30 days of 24 hours,
  // 2,592,000 seconds.
  std::string text =
      velmora::support::log::timestamp(std::chrono::system_clock::now() + std::chrono::days(30));
  return text.substr(0, text.find('.')) + "Z";
}

double read_fraction(const std::string& text) {
  std::size_t used = 0;
  // Starts out of range so that a failed conversion is refused below. For empty text `used` equals
  // the size, both 0, and only this -1 stops it.
  double fraction = -1;
  try {
    fraction = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // `stod` stops at the first character it can't use: "0.5x" gives 0.5 with `used` 3 against a
  // size of 4, and is refused. The range test is written as a negation so that "nan", for which
  // both comparisons are false, is refused too.
  if (used != text.size() || !(fraction >= 0 && fraction <= 1)) {
    throw Failure{"the rollout fraction must be a number from 0 to 1"};
  }
  return fraction;
}

}  // namespace velmora::publish
