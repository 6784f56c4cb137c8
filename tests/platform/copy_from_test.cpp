/*
 * Copies ranges of one file into another with `copy_from` and compares the result byte for byte,
 * both for a newly created target and for one opened for appending. A range that runs past the end
 * of the source must fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace velmora::platform {
namespace {

using test_support::read_bytes;
using test_support::write_bytes;

// A source larger than one piece of any copy loop, with no repeating pattern to hide an offset
// error.
std::string source_text() {
  // At least 3 MiB of counted numbers, "0,1,2,", so a piece copied from a wrong offset reads
  // differently.
  std::string text;
  for (int i = 0; text.size() < (std::size_t{3} << 20); ++i) text += std::to_string(i) + ",";
  return text;
}

struct CopyCase {
  const char* name;
  bool append;  // the target is opened for appending: the kernel cannot copy into it
};

TEST(CopyFrom, AppendsTheRangeAfterWhatWasWritten) {
  const std::string text = source_text();
  for (const CopyCase& c :
       {CopyCase{"a new file", false}, CopyCase{"a file for appending", true}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    write_bytes(dir.path() / "source", text);
    auto source = File::open_read(dir.path() / "source");
    ASSERT_TRUE(source.has_value());
    auto out = c.append ? open_for_append(dir.path() / "out") : create_file(dir.path() / "out");
    ASSERT_TRUE(out.has_value());
    const std::string head = "head:";
    ASSERT_TRUE(out->write_all({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));
    // From 7 to 7 + (size - 9) = size - 2, so the range leaves out bytes at both ends of the
    // source.
    ASSERT_TRUE(out->copy_from(*source, 7, text.size() - 9).has_value());
    // Goes back to the start of the source: the offset is absolute, and the target goes on after
    // the first range.
    ASSERT_TRUE(out->copy_from(*source, 0, 3).has_value());
    ASSERT_TRUE(out->close().has_value());
    EXPECT_EQ(read_bytes(dir.path() / "out"),
              head + text.substr(7, text.size() - 9) + text.substr(0, 3));
  }
}

TEST(CopyFrom, ASourceShorterThanTheRangeFails) {
  test_support::TempDir dir;
  write_bytes(dir.path() / "source", "twelve bytes");
  auto source = File::open_read(dir.path() / "source");
  ASSERT_TRUE(source.has_value());
  auto out = create_file(dir.path() / "out");
  ASSERT_TRUE(out.has_value());
  // The source has 12 bytes, so only 8 of the 20 asked for exist after offset 4.
  auto copied = out->copy_from(*source, 4, 20);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace velmora::platform
