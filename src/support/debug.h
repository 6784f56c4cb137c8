#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::support {

/// A value in the detailed (debug) form of an error: a leaf, a named tuple `Name(a, b)` or a named
/// record `Name { field: value }`. Rendered on one line or over several lines with four spaces of
/// indentation per level.
class Debug {
 public:
  /// A leaf written as it is: a number, an enumerator, a unit variant's name.
  static Debug raw(std::string text);
  /// A text, written in quoted form.
  static Debug text(std::string_view text);
  /// A variant or tuple: `name(children...)`, or just `name` when there are no children.
  static Debug tuple(std::string name, std::vector<Debug> children = {});
  /// A record: `name { field: value, ... }`.
  static Debug record(std::string name, std::vector<std::pair<std::string, Debug>> fields);

  std::string one_line() const;
  std::string pretty() const;

 private:
  enum class Kind { Leaf, Tuple, Record };
  void write_pretty(std::string& out, int level) const;

  Kind kind_ = Kind::Leaf;
  std::string head_;
  std::vector<std::pair<std::string, Debug>> children_;
};

}  // namespace velmora::support
