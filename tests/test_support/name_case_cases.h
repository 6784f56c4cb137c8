#pragma once

// Pairs of names and whether Windows takes them for one file: each side of the platform layer's
// name folding is held against them (the fold itself everywhere, and under Wine the real file
// system too).

#include <string>
#include <vector>

namespace velmora::test_support {

struct NameCasePair {
  const char* name;
  std::string a;
  std::string b;
  bool one_file;
};

inline std::vector<NameCasePair> name_case_pairs() {
  return {
      {"ASCII letters", "Data-1_a.TXT", "dATA-1_A.txt", true},
      {"other ASCII names", "a.txt", "b.txt", false},
      {"Latin-1 letters", "\xC3\x84rger \xC3\x89t\xC3\xA9.txt",
       "\xC3\xA4RGER \xC3\xA9T\xC3\x89.txt", true},
      {"y with diaeresis, whose upper case is beyond Latin-1", "\xC3\xBF", "\xC5\xB8", true},
      {"Cyrillic", "\xD0\x96\xD1\x83\xD0\xBA", "\xD0\xB6\xD0\xA3\xD0\x9A", true},
      {"Greek with an accent", "\xCE\xAD\xCF\x89", "\xCE\x88\xCE\xA9", true},
      {"a sharp s has no single upper case", "gro\xC3\x9F", "GROSS", false},
      {"a letter beyond the Basic Multilingual Plane keeps its case", "\xF0\x90\x90\xA8",
       "\xF0\x90\x90\x80", false},
      {"a precomposed and a decomposed letter", "\xC3\xA9", "e\xCC\x81", false},
      {"ill-formed bytes, each read as U+FFFD", "\xFF.txt", "\xFE.txt", true},
  };
}

}  // namespace velmora::test_support
