#pragma once

// A game's data pack as the piece tests make it: `size` bytes (at least) of mixed resources from a
// seed, runs of words (text, meshes) and of random bytes (textures, audio).

#include <cstddef>
#include <random>
#include <string>

namespace velmora::test_support {

inline std::string mixed_pack(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  static const char* kWords[] = {"mesh ", "uv 0.5 ", "normal ", "bone ", "key 12 ", "-1 "};
  std::string data;
  while (data.size() < size) {
    const std::size_t run = 2000 + random() % 40000;
    if (random() % 3 == 0) {
      for (std::size_t i = 0; i < run; ++i) data += static_cast<char>(random());
    } else {
      for (std::size_t i = 0; i < run / 6; ++i) data += kWords[random() % 6];
    }
  }
  return data;
}

}  // namespace velmora::test_support
