#include "error/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "platform/files.h"
#include "test_support/os_text.h"
#include "transport/download.h"

namespace velmora::logic {
namespace {

using platform::IoError;

using test_support::os_text;

struct MessageCase {
  Error error;
  std::string message;
};

TEST(ErrorMessage, EachVariantShowsItsTextAndTheCarriedMessage) {
  const std::vector<MessageCase> cases = {
      {config::Error{config::error::UnrecognizedChannel{"beta"}},
       "Config error:\nUnrecognized update channel beta"},
      {error::ParseDateTime{support::ParseError::TooShort},
       "Failed to parse DateTime from created_at argument:\npremature end of input"},
      {http::Error{http::error::EmptyVersionList{}}, "HTTP error:\nNo updates available"},
      {error::CreateZip{IoError::os(EACCES)}, "Failed to create zip:\n" + os_text(EACCES)},
      {error::CreateZip{IoError::custom(platform::ErrorKind::Other,
                                        "could not create `/d/updates/velmora-1.zip`")},
       "Failed to create zip:\ncould not create `/d/updates/velmora-1.zip`"},
      {error::ReadZip{"/home/u/my pkg.zip", IoError::os(ENOENT)},
       "Failed to read zip /home/u/my pkg.zip:\n" + os_text(ENOENT)},
      {error::WriteZip{IoError::os(ENOSPC)}, "Failed to write zip:\n" + os_text(ENOSPC)},
      {error::WriteUpdateInfo{IoError::os(EROFS)},
       "Failed to save update info:\n" + os_text(EROFS)},
      {error::Unzip{IoError::os(ENOSPC)}, "Failed to unzip to client folder:\n" + os_text(ENOSPC)},
      {error::Unzip{IoError::custom(platform::ErrorKind::InvalidData, "CRC error")},
       "Failed to unzip to client folder:\nCRC error"},
      {error::UnsupportedTag{"a]b"},
       "Unsupported tag \"a]b\": it cannot be recorded in the update info."},
      {error::Verify{"the package does not match its signature"},
       "Failed to verify update:\nthe package does not match its signature"},
      {error::Internal{"std::bad_alloc"}, "Internal error:\nstd::bad_alloc"},
      // The operating-system error of a failed start is not part of the message.
      {error::Launch{"/d/client/velmora.x86_64", IoError::os(ENOENT)},
       "Failed to launch child process:\n/d/client/velmora.x86_64"},
      // A path that is not valid UTF-8 shows U+FFFD in its place.
      {error::Launch{"/d/\xff/velmora.x86_64", IoError::os(ENOENT)},
       "Failed to launch child process:\n/d/\xEF\xBF\xBD/velmora.x86_64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The failures a player can do something about name the file and say what to do; any other
// failure, or one that names no file, reads as before.
TEST(ErrorMessage, NamesTheFileAndWhatThePlayerCanDo) {
  const std::string file = "/d/client/data/level.pak";
  const std::string again = ", then start the updater again.";
  const std::vector<MessageCase> cases = {
      {error::Unzip{IoError::os(EACCES).about(file)},
       "Failed to unzip to client folder:\n" + os_text(EACCES) + "\nThe updater may not change `" +
           file +
           "`: make sure that your account may change the game's folder, or install the game in "
           "a folder of your own" +
           again},
      {error::WriteUpdateInfo{IoError::os(EROFS).about("/d/update_info")},
       "Failed to save update info:\n" + os_text(EROFS) +
           "\nThe updater may not change `/d/update_info`: make sure that your account may change "
           "the game's folder, or install the game in a folder of your own" +
           again},
      {error::WriteZip{IoError::os(ENOSPC).about("/d/updates/velmora-1.zip")},
       "Failed to write zip:\n" + os_text(ENOSPC) +
           "\nThe disk that holds `/d/updates/velmora-1.zip` is full: free some space on it" +
           again},
      {error::Unzip{IoError::os(ENAMETOOLONG).about(file)},
       "Failed to unzip to client folder:\n" + os_text(ENAMETOOLONG) + "\nThe path `" + file +
           "` is too long: install the game in a folder with a shorter path" + again},
      {error::Unzip{platform::in_use_by_another_program(file)},
       "Failed to unzip to client folder:\n`" + file +
           "` is in use by another program\nClose the game and any other program that may have "
           "it open" +
           again},
      // Nothing the player can do about these here: the text stays the system's alone.
      {error::Unzip{IoError::os(ENOTDIR).about(file)},
       "Failed to unzip to client folder:\n" + os_text(ENOTDIR)},
      {error::ReadZip{"/home/u/p.zip", IoError::os(ENOENT).about("/home/u/p.zip")},
       "Failed to read zip /home/u/p.zip:\n" + os_text(ENOENT)},
      // Not naming a file, the failure has no advice either.
      {error::Unzip{IoError::os(EACCES)}, "Failed to unzip to client folder:\n" + os_text(EACCES)},
      // The innermost step that knew the file named it; a staged copy stands for the client's.
      {error::Unzip{IoError::os(ENOSPC).about("/d/inner").about("/d/outer")},
       "Failed to unzip to client folder:\n" + os_text(ENOSPC) +
           "\nThe disk that holds `/d/inner` is full: free some space on it" + again},
      {error::Unzip{IoError::os(ENOSPC).about("/d/.unpack-1/7").standing_for(file)},
       "Failed to unzip to client folder:\n" + os_text(ENOSPC) + "\nThe disk that holds `" + file +
           "` is full: free some space on it" + again},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(ErrorMessage, OperatingSystemErrorHasNoTrailingLineBreak) {
  const std::string text = IoError::os(ENOSPC).message();
  EXPECT_EQ(text, "No space left on device (os error 28)");
}

TEST(ErrorDetail, NamesTheVariantAndItsValues) {
  const Error launch = error::Launch{"/d/client/velmora.x86_64", IoError::os(ENOENT)};
  EXPECT_EQ(launch.debug().one_line(),
            "Launch(\"/d/client/velmora.x86_64\", Os { code: 2, kind: NotFound, message: \"No "
            "such file or directory\" })");
  EXPECT_EQ(launch.debug().pretty(),
            "Launch(\n"
            "    \"/d/client/velmora.x86_64\",\n"
            "    Os {\n"
            "        code: 2,\n"
            "        kind: NotFound,\n"
            "        message: \"No such file or directory\",\n"
            "    },\n"
            ")");
  // The file a failure happened to stays in the detailed form, for the log.
  const Error full = error::Unzip{IoError::os(ENOSPC).about("/d/client/a.pak")};
  EXPECT_EQ(full.debug().one_line(),
            "Unzip(Os { code: 28, kind: StorageFull, message: \"No space left on device\", path: "
            "\"/d/client/a.pak\" })");
  const Error config = config::Error{config::error::UnrecognizedChannel{"beta"}};
  EXPECT_EQ(config.debug().one_line(), "Config(UnrecognizedChannel(\"beta\"))");
  const Error parse = error::ParseDateTime{support::ParseError::Invalid};
  EXPECT_EQ(parse.debug().one_line(), "ParseDateTime(Invalid)");
}

std::expected<void, config::Error> failing_config() {
  return std::unexpected(config::Error{config::error::InvalidActiveSection{}});
}
std::expected<void, http::Error> failing_http() {
  return std::unexpected(http::Error{http::error::NoDataKey{}});
}

// A step of the update logic passes the lower modules' errors up as they are.
std::expected<void, Error> step(bool config_fails) {
  if (config_fails) {
    if (auto r = failing_config(); !r) return std::unexpected(r.error());
  }
  if (auto r = failing_http(); !r) return std::unexpected(r.error());
  return {};
}

struct CategoryCase {
  Error error;
  Category category;
};

TEST(ErrorCategory, EachFailureSaysWhatItLeavesToTry) {
  const std::vector<CategoryCase> cases = {
      {http::Error{http::error::GetRequest{"http://m/p", "Connection refused"}}, Category::Network},
      {http::Error{http::error::ReadBody{IoError::os(ECONNRESET)}}, Category::Network},
      {http::answered_with("http://m/p", 404), Category::NotHere},
      {http::Error{http::error::EmptyVersionList{}}, Category::NotHere},
      {http::Error{http::error::ParseJson{"unexpected end"}}, Category::Damaged},
      {http::Error{http::error::MissingTagKey{}}, Category::Damaged},
      {config::Error{config::error::UnrecognizedChannel{"beta"}}, Category::Damaged},
      {error::Verify{"the key list at http://m/keys expired"}, Category::Refused},
      {error::Verify{"the package does not match its signature", Category::Damaged},
       Category::Damaged},
      {error::CreateZip{IoError::os(EACCES)}, Category::Disk},
      {error::WriteZip{IoError::os(ENOSPC)}, Category::Disk},
      {http::Error{http::error::StoreBody{IoError::os(ENOSPC), false}}, Category::Disk},
      {refused_body(error::Verify{"too large"}), Category::Refused},
      {refused_body(error::Verify{"longer than signed", Category::Damaged}), Category::Damaged},
      {error::ReadZip{"/p.zip", IoError::os(ENOENT)}, Category::Disk},
      {error::Unzip{IoError::os(ENOSPC)}, Category::Disk},
      {error::WriteUpdateInfo{IoError::os(EROFS)}, Category::Disk},
      {error::Internal{"std::bad_alloc"}, Category::Internal},
      {error::UnsupportedTag{"a]b"}, Category::Internal},
      {error::ParseDateTime{support::ParseError::TooShort}, Category::Internal},
      {error::Mirrors{.tried = 2,
                      .last = "x",
                      .last_debug = support::Debug::raw("x"),
                      .last_category = Category::NotHere},
       Category::NotHere},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.category(), c.category) << c.error.debug().one_line();
  }
}

struct EndedCase {
  const char* name;
  http::Error ended;  // what a sink or a watch ended the download with
  std::string message;
  std::string debug;
};

// What the update's own sinks and watches end a download with comes back as the failure it
// stands for, word for word: a refusal as the `Verify` it was made from (its category, URL and
// status too), a partial file that cannot be made or written as `CreateZip` or `WriteZip`.
TEST(ErrorConversion, ADownloadEndedByTheUpdatesSinkOrWatchIsTheFailureItStandsFor) {
  const IoError full = IoError::os(ENOSPC);
  const std::vector<EndedCase> cases = {
      {"refused", refused_body(error::Verify{"the package is longer than the signed size"}),
       "Failed to verify update:\nthe package is longer than the signed size",
       "Verify(\"the package is longer than the signed size\")"},
      {"not made", http::Error{http::error::StoreBody{full, true}},
       "Failed to create zip:\n" + full.message(),
       Error(error::CreateZip{full}).debug().one_line()},
      {"not written", http::Error{http::error::StoreBody{full, false}},
       "Failed to write zip:\n" + full.message(), Error(error::WriteZip{full}).debug().one_line()},
      {"another failure", http::Error{http::error::ReadBody{full}},
       "HTTP error:\nFailed to read request body:\n" + full.message(),
       Error(error::Http{http::Error{http::error::ReadBody{full}}}).debug().one_line()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error told(c.ended);
    EXPECT_EQ(told.message(), c.message);
    EXPECT_EQ(told.debug().one_line(), c.debug);
    EXPECT_EQ(told.category(), c.ended.category());
  }
  const Error answered(
      refused_body(error::Verify("no signature", Category::NotHere, "http://m/p.minisig", 503)));
  const auto* verify = std::get_if<error::Verify>(&answered.value);
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->url, "http://m/p.minisig");
  EXPECT_EQ(verify->status, 503);
  EXPECT_EQ(verify->category(), Category::NotHere);
}

TEST(ErrorConversion, WrapsConfigAndHttpErrorsWhole) {
  auto config = step(true);
  ASSERT_FALSE(config.has_value());
  ASSERT_TRUE(std::holds_alternative<error::Config>(config.error().value));
  EXPECT_EQ(config.error().message(), "Config error:\nInvalid active section");

  auto http = step(false);
  ASSERT_FALSE(http.has_value());
  ASSERT_TRUE(std::holds_alternative<error::Http>(http.error().value));
  EXPECT_EQ(http.error().message(), "HTTP error:\nNo data key in response JSON.");
}

}  // namespace
}  // namespace velmora::logic
