#pragma once

// Request logs in a fixed order: a whole download asks for the package's piece index at the same
// time as the package, so a server may log the two either way round.

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::test_support {

/// `lines` ("METHOD PATH ..." each) with each request for a piece index ("PATH.pieces") put right
/// after the first request for its package that has none yet; one without a package's request
/// stays at the end.
inline std::vector<std::string> index_after_package(const std::vector<std::string>& lines) {
  const auto path_of = [](const std::string& line) {
    const std::size_t start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
  };
  std::vector<std::string> others;
  std::vector<std::string> indexes;
  for (const std::string& line : lines) {
    (path_of(line).ends_with(".zip.pieces") ? indexes : others).push_back(line);
  }
  std::vector<std::string> ordered;
  std::vector<bool> placed(indexes.size(), false);
  for (const std::string& line : others) {
    ordered.push_back(line);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      if (!placed[i] && path_of(indexes[i]) == path_of(line) + ".pieces") {
        ordered.push_back(indexes[i]);
        placed[i] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (!placed[i]) ordered.push_back(indexes[i]);
  }
  return ordered;
}

}  // namespace velmora::test_support
