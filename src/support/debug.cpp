/*
 * Builds a tree of named values and renders it recursively, either on one line or indented over
 * several. Both renderers print a leaf as its head alone and otherwise wrap the children in
 * brackets chosen by kind.
 */
#include "support/debug.h"

#include "support/quote.h"

namespace velmora::support {

Debug Debug::raw(std::string text) {
  Debug d;
  d.head_ = std::move(text);
  return d;
}

Debug Debug::text(std::string_view text) {
  return raw(quoted(text));
}

Debug Debug::tuple(std::string name, std::vector<Debug> children) {
  Debug d;
  d.kind_ = children.empty() ? Kind::Leaf : Kind::Tuple;
  d.head_ = std::move(name);
  // Tuple children carry an empty name so that they share storage with record fields; the
  // renderers print names for records only.
  for (auto& c : children) d.children_.emplace_back(std::string(), std::move(c));
  return d;
}

Debug Debug::record(std::string name, std::vector<std::pair<std::string, Debug>> fields) {
  Debug d;
  d.kind_ = Kind::Record;
  d.head_ = std::move(name);
  d.children_ = std::move(fields);
  return d;
}

std::string Debug::one_line() const {
  if (kind_ == Kind::Leaf) return head_;
  std::string out = head_;
  out += kind_ == Kind::Tuple ? "(" : " { ";
  bool first = true;
  for (const auto& [name, value] : children_) {
    if (!first) out += ", ";
    first = false;
    if (kind_ == Kind::Record) out += name + ": ";
    out += value.one_line();
  }
  out += kind_ == Kind::Tuple ? ")" : " }";
  return out;
}

std::string Debug::pretty() const {
  std::string out;
  write_pretty(out, 0);
  return out;
}

void Debug::write_pretty(std::string& out, int level) const {
  if (kind_ == Kind::Leaf) {
    out += head_;
    return;
  }
  // Children sit one level deeper than the closing bracket: at level 1 they get 8 spaces and the
  // bracket 4. The opening line gets none here, because the caller has already indented it.
  const std::string inner(static_cast<size_t>(level + 1) * 4, ' ');
  out += head_;
  out += kind_ == Kind::Tuple ? "(\n" : " {\n";
  for (const auto& [name, value] : children_) {
    out += inner;
    if (kind_ == Kind::Record) out += name + ": ";
    value.write_pretty(out, level + 1);
    out += ",\n";
  }
  out += std::string(static_cast<size_t>(level) * 4, ' ');
  out += kind_ == Kind::Tuple ? ")" : "}";
}

}  // namespace velmora::support
