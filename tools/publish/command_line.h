#pragma once

// velmora-publish's command line: each command's usage, the options after the command word, and
// the values read from them. A command that meets a mistake throws `Usage` (status 2, with the
// command's usage) or `Failure` (status 1).

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace velmora::publish {

/// A failure or a refusal: status 1 with its text.
struct Failure {
  std::string text;
};

// A command line that is not the command's: status 2 with its usage.
struct Usage {
  std::string text;
};

// The command line after the command word: positional arguments and "--name value" options.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
  std::map<std::string, std::vector<std::string>> repeated;
  std::vector<std::string> flags;

  std::string required(const std::string& name) const {
    auto it = named.find(name);
    if (it == named.end()) throw Usage{"--" + name + " is missing"};
    return it->second;
  }
  bool flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  std::vector<std::string> all(const std::string& name) const {
    auto it = repeated.find(name);
    return it == repeated.end() ? std::vector<std::string>{} : it->second;
  }
  std::string value_or(const std::string& name, std::string fallback) const {
    auto it = named.find(name);
    return it == named.end() ? fallback : it->second;
  }
};

/// Each command's usage, printed by "COMMAND --help" and with a mistake on its command line.
const std::map<std::string, std::string>& usages();

/// Every command's usage and the exit statuses: what "--help" prints.
std::string usage_text();

/// The options of `command` in `argv` (from its third word on); throws `Usage` for any that is not
/// the command's.
Options command_options(const std::string& command, int argc, char** argv);

/// Tells what long work is doing now, on standard error (standard output is the result's).
void progress(const std::string& text);

/// Checks that `tag` is fit to name a release's folder: printable ASCII without spaces or slashes.
void check_tag(const std::string& tag);

/// The current time as RFC 3339 in UTC, to the second, with an upper-case "Z".
std::string now_text();

/// An --expires value: an RFC 3339 date-time in the future.
std::string future_time(const std::string& text);

/// The expiry of the version list's signature: --expires, or 30 days from now.
std::string versions_expiry(const Options& options);

/// A rollout fraction from the command line: a number from 0 (halted) to 1 (every player).
double read_fraction(const std::string& text);

}  // namespace velmora::publish
