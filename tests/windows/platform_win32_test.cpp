// The Windows platform layer against the real system calls (run under Wine here). Process starts
// are checked by starting this test program itself in a child mode (see child.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dialog.h"
#include "paths/paths.h"
#include "platform/data_folder.h"
#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/lock.h"
#include "platform/log_file.h"
#include "platform/name_case.h"
#include "platform/process.h"
#include "platform/system_path.h"
#include "platform/win32.h"
#include "support/log.h"
#include "test_support/name_case_cases.h"
#include "windows/child.h"
#include "windows/temp_folder.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using win32::narrow;
using win32::widen;

// A file that cannot be opened reads as an empty text instead of failing, so a polling caller
// simply tries again and a comparison with expected content fails.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the file or empties an existing one. The temporary stream closes at the end of the
// statement, so no handle of this process is left open on the file when the next call works on it.
void write_all(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Waits until `path` holds a record that ends in "END\n" (the child's last line).
std::string wait_for_record(const fs::path& path) {
  // 1000 rounds of 20 ms give the child at least 20 s. Checking for the last line keeps a
  // half-written record from being taken for a whole one.
  for (int i = 0; i < 1000; ++i) {
    std::string text = read_all(path);
    if (text.ends_with("END\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This text matches no real record, so a child that never reported shows up as an ordinary
  // mismatch in the caller's comparison.
  return "(no record)";
}

// The tests start this same executable as their child. The returned length n leaves out the
// closing null, so the string is built from exactly the path's characters.
fs::path self_path() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return fs::path(std::wstring(buffer, n));
}

// The path must be valid Unicode: for an unpaired surrogate narrow gives no value, and value()
// then throws, which ends the test as failed.
std::string utf8(const fs::path& path) {
  return narrow(path.native()).value();
}

// A program started with `arguments` (each quoted, none holding a double quote), ended when this
// goes if it still runs.
class Child {
 public:
  // Puts quotes around each part without escaping anything: program p.exe with x and y becomes
  // "p.exe" "x" "y". An argument must therefore not end in a backslash either, since that would
  // escape its closing quote. Tests of difficult arguments go through spawn_detached instead.
  Child(const fs::path& program, const std::vector<std::wstring>& arguments) {
    std::wstring command = L"\"" + program.native() + L"\"";
    for (const std::wstring& argument : arguments) command += L" \"" + argument + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // If the start fails, process_ stays empty. The constructor reports nothing itself, so callers
    // ask started() or wait for the child's record.
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                         nullptr, nullptr, &startup, &started)) {
      // The process handle is kept for waiting and ending; the thread handle serves no purpose
      // here and is closed at once.
      process_.reset(started.hProcess);
      ::CloseHandle(started.hThread);
    }
  }
  // Two copies would own one process handle, and the first to go would end the program under the
  // other.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Locals go in reverse order, so a Child declared after its TempFolder has ended, and its files
  // are closed, before the folder object goes.
  ~Child() { kill(); }

  bool started() const { return static_cast<bool>(process_); }
  /// Waits up to a minute for the program to end by itself.
  bool ended() { return ::WaitForSingleObject(process_.get(), 60000) == WAIT_OBJECT_0; }
  /// Ends the program and waits until it has ended.
  bool kill() {
    // False also after an earlier kill, because that call gave up the handle. The destructor
    // relies on this to do nothing the second time.
    if (!process_) return false;
    ::TerminateProcess(process_.get(), 9);
    // TerminateProcess only starts the ending and returns. Waiting for the handle makes sure that
    // the process is gone, so its locks and open files can be checked next.
    const bool ended = ::WaitForSingleObject(process_.get(), 60000) == WAIT_OBJECT_0;
    process_.reset();
    return ended;
  }

 private:
  win32::Handle process_;
};

// ---------------------------------------------------------------------------------------------

TEST(Win32Text, RoundTripsUnicodeBetweenUtf8AndUtf16) {
  // Covers the empty text, ASCII, two-byte, three-byte and four-byte UTF-8 sequences, and
  // characters that matter in command lines.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "J\xC3\xB6"
                                          "rg",
                                          "\xE4\xB8\xAD\xE6\x96\x87",
                                          "emoji \xF0\x9F\x8E\xAE",
                                          "a\tb \"c\" d\\"};
  for (const std::string& text : texts) {
    EXPECT_EQ(narrow(widen(text)), text) << text;
  }
  // U+1F3AE lies beyond 16 bits and takes two units: less 0x10000 it is 0xF3AE, whose upper ten
  // bits 0x3C give D83C and whose lower ten bits 0x3AE give DFAE.
  EXPECT_EQ(widen("\xF0\x9F\x8E\xAE"), std::wstring(L"\xD83C\xDFAE"));
}

TEST(Win32Text, AnUnpairedSurrogateIsNotUnicode) {
  // D800 is the first half of a pair, but the letter z follows it. narrow refuses such text, while
  // narrow_lossy puts U+FFFD (EF BF BD) in its place. In the other direction widen does the same
  // for the byte FF, which never occurs in UTF-8.
  const std::wstring lone = L"a\xD800z";
  EXPECT_EQ(narrow(lone), std::nullopt);
  EXPECT_EQ(win32::narrow_lossy(lone), "a\xEF\xBF\xBDz");
  EXPECT_EQ(widen("a\xFFz"), std::wstring(L"a\xFFFDz"));
}

// ---------------------------------------------------------------------------------------------

TEST(OsErrorText, IsTheSystemMessageWithoutTheLineBreak) {
  for (int code :
       {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_ALREADY_EXISTS}) {
    const std::string text = os_error_text(code);
    // Stops the test here when the text is empty, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    // The whole message is the system's text with the number behind it, for example "... (os error
    // 2)" for ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(IoError::os(code).message(), text + " (os error " + std::to_string(code) + ")");
  }
}

TEST(OsErrorKind, NamesTheClassOfCommonCodes) {
  // Two different codes may share a kind, as the two NotFound rows show. The last row stands for
  // codes without a kind of their own.
  const std::vector<std::pair<int, std::string_view>> cases = {
      {ERROR_FILE_NOT_FOUND, "NotFound"},
      {ERROR_PATH_NOT_FOUND, "NotFound"},
      {ERROR_ACCESS_DENIED, "PermissionDenied"},
      {ERROR_DISK_FULL, "StorageFull"},
      {ERROR_ALREADY_EXISTS, "AlreadyExists"},
      {ERROR_SHARING_VIOLATION, "ResourceBusy"},
      {12345, "Uncategorized"}};
  for (const auto& [code, kind] : cases) EXPECT_EQ(name_of(os_error_kind(code)), kind) << code;
}

// The system's failures that a player can mend name the file and say what to do, in Windows'
// codes; the others read as the system's text alone.
TEST(IoErrorAdvice, NamesTheFileForTheFailuresAPlayerCanMend) {
  const std::string file = R"(C:\Users\p\AppData\Roaming\Velmora\client\data\pack.bin)";
  const std::string again = ", then start the updater again.";
  const std::string no_access =
      "The updater may not change `" + file +
      "`: make sure that your account may change the game's folder, or install the game in a "
      "folder of your own" +
      again;
  const std::string full =
      "The disk that holds `" + file + "` is full: free some space on it" + again;
  // Each row pairs a code with the advice expected for it. An empty advice means that the message
  // must stay the system's text alone, even though a file was named.
  const std::vector<std::pair<int, std::string>> cases = {
      {ERROR_ACCESS_DENIED, no_access},
      {ERROR_WRITE_PROTECT, no_access},
      {ERROR_DISK_FULL, full},
      {ERROR_HANDLE_DISK_FULL, full},
      {ERROR_FILENAME_EXCED_RANGE, "The path `" + file +
                                       "` is too long: install the game in a folder with a "
                                       "shorter path" +
                                       again},
      {ERROR_SHARING_VIOLATION, "`" + file +
                                    "` is in use by another program. Close the game and any "
                                    "other program that may have it open" +
                                    again},
      {ERROR_LOCK_VIOLATION, "`" + file +
                                 "` is in use by another program. Close the game and any other "
                                 "program that may have it open" +
                                 again},
      {ERROR_FILE_NOT_FOUND, ""},
      {ERROR_INVALID_NAME, ""},
  };
  for (const auto& [code, advice] : cases) {
    SCOPED_TRACE(code);
    // about() ties the file to the error; the code alone could not name it in the advice.
    const IoError error = IoError::os(code).about(fs::path(widen(file)));
    const std::string text = os_error_text(code) + " (os error " + std::to_string(code) + ")";
    // Advice follows the system's text on a new line. Without advice there must be no trailing
    // line break either.
    EXPECT_EQ(error.message(), advice.empty() ? text : text + "\n" + advice);
  }
}

TEST(IoErrorLastOsError, IsTheThreadsLastError) {
  ::SetLastError(ERROR_PATH_NOT_FOUND);
  // The last error belongs to the thread and later system calls may overwrite it, so nothing may
  // come between setting it and reading it here.
  EXPECT_EQ(IoError::last_os_error().os_code(), ERROR_PATH_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------

// Points the user's roaming application-data folder at `folder` for as long as it lives (the
// per-user shell folder setting that SHGetKnownFolderPath reads), then restores the default.
class RoamingFolderOverride {
 public:
  // Changes a setting of the user's registry, not only of this process, so the object must live no
  // longer than the lookups that need it.
  explicit RoamingFolderOverride(const fs::path& folder) {
    // The registry wants the size in bytes with the closing null: a path of 10 characters is
    // passed as (10 + 1) * 2 = 22 bytes.
    const std::wstring& value = folder.native();
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppData", REG_EXPAND_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  ~RoamingFolderOverride() {
    // Writes the default text, not the value found before. Two overrides must therefore not be
    // nested: the end of the inner one would also undo the outer one.
    const std::wstring value = L"%USERPROFILE%\\AppData\\Roaming";
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppData", REG_EXPAND_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
};

TEST(RoamingDataDir, IsTheKnownFolderLookedUpAfreshEachTime) {
  TempFolder temp;
  // The literal is split because a hex escape takes in every hex digit that follows: with the "a"
  // right behind it, \xB6 would be read as \xB6a.
  const fs::path first = temp.path() / widen(
                                           "R\xC3\xB6"
                                           "aming one");
  const fs::path second = temp.path() / L"Roaming two";
  // Both folders must exist before the lookup, since a missing one gives no result, as the next
  // test shows.
  fs::create_directories(first);
  fs::create_directories(second);
  {
    RoamingFolderOverride roaming(first);
    EXPECT_EQ(roaming_data_dir(), first);
    EXPECT_EQ(logic::paths::updater_executable(),
              first / L"Godot" / L"app_userdata" / L"Velmora" / L"velmora-updater.exe");
  }
  {
    // A value remembered from the first block would make this block fail, so it proves that the
    // setting is read again for each call.
    RoamingFolderOverride roaming(second);
    EXPECT_EQ(roaming_data_dir(), second);
    EXPECT_EQ(logic::paths::update_zip("1.0.3"),
              second / L"Godot" / L"app_userdata" / L"Velmora" / L"updates" / L"velmora-1.0.3.zip");
  }
}

TEST(RoamingDataDir, IsNoneWhenTheFolderCannotBeFound) {
  TempFolder temp;
  // The setting names a folder that is never created, so the lookup itself fails and the result is
  // empty rather than a path that leads nowhere.
  RoamingFolderOverride roaming(temp.path() / L"missing");
  EXPECT_EQ(roaming_data_dir(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------

TEST(SpawnDetached, PassesHardArgumentsUnchangedAndInOrder) {
  TempFolder temp;
  const fs::path record = temp.path() / L"record.txt";
  const std::vector<std::string> hard = {"a b",
                                         "",
                                         "q\"uote",
                                         "back\\",
                                         "two\\\\",
                                         "with\ttab",
                                         "\\\\srv\\share\\",
                                         "a\\\"b",
                                         "\"",
                                         "-r",
                                         "--local",
                                         "\xC3\xBCml\xC3\xA4"
                                         "ut \xE4\xB8\xAD",
                                         "trailing space ",
                                         "C:\\Program Files\\Velmora\\"};
  // The mode word and the record path come first, so the hard arguments start at index 3, where
  // the record mode begins to print them.
  std::vector<std::string> arguments = {std::string(test_support::kRecordMode), utf8(record)};
  arguments.insert(arguments.end(), hard.begin(), hard.end());

  auto started = spawn_detached(self_path(), arguments);
  ASSERT_TRUE(started.has_value()) << started.error().message();

  // Builds the start of the record in the child's own layout: one program line, then one bracketed
  // line for each argument, in order.
  std::string expected = "program=" + utf8(self_path()) + "\n";
  for (const std::string& a : hard) expected += "[" + a + "]\n";
  std::string got = wait_for_record(record);
  // Ends the test at a timeout, so that the failure reads as a missing record and not as wrong
  // arguments.
  ASSERT_NE(got, "(no record)");
  // The record holds the program, the arguments after the record path, the folder and a mark.
  EXPECT_EQ(got.substr(0, expected.size()), expected);
}

TEST(SpawnDetached, TheChildInheritsTheCurrentFolderAndTheEnvironment) {
  TempFolder temp;
  const fs::path folder = temp.path() / widen(
                                            "w\xC3\xB6"
                                            "rk dir");
  fs::create_directories(folder);
  const fs::path record = temp.path() / L"record.txt";
  // The current folder and the environment belong to the whole process, so what is changed here
  // has to be put back for the tests that follow.
  const fs::path saved = fs::current_path();
  fs::current_path(folder);
  ::SetEnvironmentVariableW(L"VELMORA_TEST_MARK", widen("m\xC3\xA4"
                                                        "rk")
                                                      .c_str());

  auto started = spawn_detached(
      self_path(), std::vector<std::string>{std::string(test_support::kRecordMode), utf8(record)});
  ::SetEnvironmentVariableW(L"VELMORA_TEST_MARK", nullptr);
  // The child received its folder and environment when it was created, so both can be restored at
  // once. This comes before the ASSERT below, which leaves the test on failure and would otherwise
  // skip it.
  fs::current_path(saved);
  ASSERT_TRUE(started.has_value()) << started.error().message();

  std::string got = wait_for_record(record);
  // Only these two lines matter here, so they are searched for and the rest of the record is left
  // unchecked.
  EXPECT_NE(got.find("cwd=" + utf8(folder) + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("mark=m\xC3\xA4"
                     "rk\n"),
            std::string::npos)
      << got;
}

TEST(SpawnDetached, TheChildInheritsNoHandleButTheStandardOnes) {
  TempFolder temp;
  const fs::path record = temp.path() / L"record.txt";
  // The last member is bInheritHandle. Only an inheritable handle makes the test mean something,
  // since others never reach a child anyway.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::Handle held(::CreateFileW((temp.path() / L"held").c_str(), GENERIC_WRITE, 0, &inheritable,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  // An inherited handle keeps its value in the child, so the child can be asked about this very
  // number.
  const auto value = reinterpret_cast<std::uintptr_t>(held.get());
  auto started =
      spawn_detached(self_path(), std::vector<std::string>{std::string(test_support::kHandleMode),
                                                           utf8(record), std::to_string(value)});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // "open" would mean that the child was given every inheritable handle. A program started that
  // way could keep a file or a lock of its parent in use.
  EXPECT_EQ(wait_for_record(record), "handle=closed\nEND\n");
}

TEST(SpawnDetached, AMissingProgramIsTheOsError) {
  TempFolder temp;
  auto started = spawn_detached(temp.path() / L"client" / L"velmora.exe", {});
  ASSERT_FALSE(started.has_value());
  // With the folder missing as well, either code is accepted. Once the folder exists, only the
  // file can be missing and the code must be exact.
  EXPECT_TRUE(started.error().os_code() == ERROR_PATH_NOT_FOUND ||
              started.error().os_code() == ERROR_FILE_NOT_FOUND)
      << started.error().message();

  fs::create_directories(temp.path() / L"client");
  started = spawn_detached(temp.path() / L"client" / L"velmora.exe", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().os_code(), ERROR_FILE_NOT_FOUND);
  // ERROR_FILE_NOT_FOUND is 2, which is the number in the expected text.
  EXPECT_EQ(started.error().message(), os_error_text(ERROR_FILE_NOT_FOUND) + " (os error 2)");
}

TEST(SpawnDetached, AnArgumentWithANulCharacterIsInvalidInput) {
  // The explicit length 3 keeps the null and the b; without it the string would end at the null
  // and be just "a". In a command line a null would likewise cut off everything after it.
  auto started = spawn_detached(self_path(), std::vector<std::string>{std::string("a\0b", 3)});
  ASSERT_FALSE(started.has_value());
  // No system code: the refusal is an error of the program's own making, not a failed system call.
  EXPECT_EQ(started.error().os_code(), std::nullopt);
  EXPECT_EQ(started.error().debug().one_line(),
            "Custom { kind: InvalidInput, error: \"nul byte found in provided data\" }");
}

// A child whose standard output is missing, as a GUI program's usually is, still writes (the
// text is skipped) and goes on.
TEST(WriteStdout, AMissingStandardOutputIsSkipped) {
  TempFolder temp;
  const fs::path record = temp.path() / L"record.txt";
  // Builds the command line by hand, because this test needs a start with its own standard
  // handles, which the Child helper does not offer. The mode word holds no space and needs no
  // quotes.
  std::wstring command = L"\"" + self_path().native() + L"\" " + widen(test_support::kWriteMode) +
                         L" \"" + record.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three standard handles null
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                               nullptr, nullptr, &startup, &process));
  // The owners close both handles on every way out, including a failed ASSERT below.
  win32::Handle process_handle(process.hProcess), thread_handle(process.hThread);
  // The child has ended after this wait, so its record can be read once, without polling.
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  // Starts with a value the child does not return, so a failed query cannot pass for status 0.
  DWORD status = 99;
  ::GetExitCodeProcess(process.hProcess, &status);
  EXPECT_EQ(status, 0u);
  // The child writes this file after both output calls, so its content shows that neither call
  // ended the process.
  EXPECT_EQ(read_all(record), "wrote\nEND\n");
}

// The awareness is process-wide and set once, so a child process declares it.
TEST(DeclareDpiAwareness, MakesTheProcessAwarePerMonitor) {
  TempFolder temp;
  const fs::path record = temp.path() / L"record.txt";
  auto started = spawn_detached(
      self_path(), std::vector<std::string>{std::string(test_support::kDpiMode), utf8(record)});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // 2 is the per-monitor value. The child declares its awareness twice before it reports, so this
  // also shows that the second call does no harm.
  EXPECT_EQ(wait_for_record(record), "awareness=2\nEND\n");
}

// ---------------------------------------------------------------------------------------------

// Another holder of a file, with the given sharing.
win32::Handle hold(const fs::path& path, DWORD access, DWORD share) {
  // OPEN_EXISTING makes no new file, so a wrong path gives an empty handle, which callers check.
  // The file stays held only while the returned object lives.
  return win32::Handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(CanOpenRegularFile, OnlyAnExistingFileThatOthersLetUsRead) {
  TempFolder temp;
  const fs::path file = temp.path() / L"velmora-updater.exe";
  write_all(file, "MZ");
  fs::create_directories(temp.path() / L"folder.exe");

  // With nobody else at the file, the answer depends only on what the name stands for: a file
  // counts, a folder or a missing name does not, whatever its extension.
  EXPECT_TRUE(can_open_regular_file(file));
  EXPECT_FALSE(can_open_regular_file(temp.path() / L"folder.exe"));
  EXPECT_FALSE(can_open_regular_file(temp.path() / L"missing.exe"));
  {
    // A running copy holds its image open with read and delete sharing: still found.
    auto other = hold(file, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    // If the other open had failed, the check below would succeed without any holder and prove
    // nothing.
    ASSERT_TRUE(other);
    // Windows also compares the sharing of the new open with the access already granted. The
    // holder has delete access, so this works only if the check itself shares deletion.
    EXPECT_TRUE(can_open_regular_file(file));
  }
  {
    // A writer that shares reading and writing.
    auto other = hold(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(other);
    // In the same way the check must share writing, because the holder has write access.
    EXPECT_TRUE(can_open_regular_file(file));
  }
  {
    // Nobody else may open it.
    auto other = hold(file, GENERIC_READ, 0);
    ASSERT_TRUE(other);
    // A share mode of 0 refuses every further open for reading, so the file exists but does not
    // count as one that can be opened.
    EXPECT_FALSE(can_open_regular_file(file));
  }
}

TEST(FileOpenRead, ReadsAFileAndReportsWhatIsNotOne) {
  TempFolder temp;
  const fs::path file = temp.path() / widen(
                                          "p\xC3\xA4"
                                          "ckage.zip");
  // Seven bytes with a null and a CR LF pair among them. The length is given because the string
  // would otherwise stop at the null.
  write_all(file, std::string("PK\3\4\0\r\n", 7));
  auto opened = File::open_read(file);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, opened->stream()), 7u);  // binary: no CR/LF change
  EXPECT_EQ(std::string(buffer, 7), std::string("PK\3\4\0\r\n", 7));

  auto missing = File::open_read(temp.path() / L"missing.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);
  // A folder is refused as well, so a caller never gets a stream for something that has no bytes.
  EXPECT_FALSE(File::open_read(temp.path()).has_value());
}

TEST(CreateFileBelow, CreatesTheFoldersAndReplacesTheContent) {
  TempFolder temp;
  const std::vector<std::string> components = {"client", "data",
                                               "f\xC3\xBC"
                                               "r.pck"};
  const fs::path target = temp.path() / L"client" / L"data" /
                          widen(
                              "f\xC3\xBC"
                              "r.pck");
  write_all(temp.path() / L"seed", "");
  // The second content is shorter than the first, 5 bytes after 22. If the old file were not
  // emptied, its remaining 17 bytes would still be there.
  for (std::string_view content :
       {std::string_view("a longer first content"), std::string_view("short")}) {
    auto file = create_file_below(temp.path(), components, 0644);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    ASSERT_TRUE(file->write_all({bytes, content.size()}).has_value());
    // Closing is checked like writing, and it comes before the comparison so that all bytes have
    // reached the file.
    ASSERT_TRUE(file->close().has_value());
    EXPECT_EQ(read_all(target), content);
  }
}

TEST(CreateFileBelow, RefusesWhatIsNotAPlainFolderOnTheWay) {
  TempFolder temp;
  write_all(temp.path() / L"file", "x");
  // In turn: a file where a folder is needed, the parent folder, a separator inside one name, a
  // colon (a drive or a stream on Windows), the current folder and an empty name. Each component
  // must be one plain name.
  const std::vector<std::vector<std::string>> refused = {
      {"file", "below"}, {"..", "outside"}, {"a\\b"}, {"c:x"}, {"."}, {""}};
  for (const auto& components : refused) {
    EXPECT_FALSE(create_file_below(temp.path(), components, 0644).has_value()) << components[0];
  }
  // A refusal alone is not enough: the ".." case must also have left nothing next to the temporary
  // folder.
  EXPECT_FALSE(fs::exists(temp.path().parent_path() / L"outside"));
}

TEST(CreateFileBelow, NeverWritesThroughALink) {
  TempFolder temp;
  fs::create_directories(temp.path() / L"root");
  fs::create_directories(temp.path() / L"elsewhere");
  write_all(temp.path() / L"elsewhere" / L"target", "untouched");
  // Making symbolic links needs a right that an ordinary account may lack, so a failure here skips
  // the test instead of failing it.
  if (!::CreateSymbolicLinkW((temp.path() / L"root" / L"linked").c_str(),
                             (temp.path() / L"elsewhere").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  const DWORD attributes = ::GetFileAttributesW((temp.path() / L"root" / L"linked").c_str());
  // The invalid value has all its bits set and would pass the flag test, so it has to be ruled out
  // first.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system does not show symbolic links as reparse points";
  }
  // A link among the folders on the way is refused. The checks for "new" and "sub" make sure that
  // nothing was created behind it before the refusal.
  EXPECT_FALSE(create_file_below(temp.path() / L"root", {{"linked", "new"}}, 0644).has_value());
  EXPECT_FALSE(fs::exists(temp.path() / L"elsewhere" / L"new"));
  EXPECT_FALSE(create_folder_below(temp.path() / L"root", {{"linked", "sub"}}).has_value());
  EXPECT_FALSE(fs::exists(temp.path() / L"elsewhere" / L"sub"));

  if (::CreateSymbolicLinkW((temp.path() / L"root" / L"file").c_str(),
                            (temp.path() / L"elsewhere" / L"target").c_str(), 0)) {
    // A link as the last name is treated differently from one on the way: the creation succeeds,
    // but the file that the link leads to must keep its content.
    auto file = create_file_below(temp.path() / L"root", {{"file"}}, 0644);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->close().has_value());
    EXPECT_EQ(read_all(temp.path() / L"elsewhere" / L"target"), "untouched");
  }
}

TEST(RemoveFolderBelow, RemovesAnEmptyFolderButNothingThroughALink) {
  TempFolder temp;
  const fs::path root = temp.path() / L"root";
  fs::create_directories(root / L"a" / L"empty");
  fs::create_directories(temp.path() / L"elsewhere" / L"empty");
  write_all(temp.path() / L"elsewhere" / L"notes.txt", "kept");
  write_all(root / L"file", "kept");
  auto removed = remove_folder_below(root, {{"a", "empty"}});
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // The result has two layers: an error when the removal failed, else whether a folder was
  // removed.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(root / L"a" / L"empty"));
  // Names under which there is no folder to remove: one already gone, one below a missing folder,
  // a file, and a path that runs through a file. All give false without an error, so removing
  // twice does no harm.
  for (const std::vector<std::string>& name : std::vector<std::vector<std::string>>{
           {"a", "empty"}, {"missing", "x"}, {"file"}, {"file", "x"}}) {
    auto none = remove_folder_below(root, name);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(read_all(root / L"file"), "kept");

  if (!::CreateSymbolicLinkW((root / L"linked").c_str(), (temp.path() / L"elsewhere").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  const DWORD attributes = ::GetFileAttributesW((root / L"linked").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system does not show symbolic links as reparse points";
  }
  // An empty folder behind the link, a file behind it, and the link itself. None may be removed,
  // and none is an error.
  for (const std::vector<std::string>& name : std::vector<std::vector<std::string>>{
           {"linked", "empty"}, {"linked", "notes.txt"}, {"linked"}}) {
    auto none = remove_folder_below(root, name);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(*none);
  }
  EXPECT_TRUE(fs::is_directory(temp.path() / L"elsewhere" / L"empty"));
  EXPECT_EQ(read_all(temp.path() / L"elsewhere" / L"notes.txt"), "kept");
  // GetFileAttributesW describes the link itself and not its target, so this shows that the link
  // is still there.
  EXPECT_NE(::GetFileAttributesW((root / L"linked").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(MoveFileBelow, ReplacesAReadOnlyFileAndCreatesTheFolders) {
  TempFolder temp;
  fs::create_directories(temp.path() / L"client" / L"data");
  const fs::path old_file = temp.path() / L"client" / L"data" / L"game.pck";
  write_all(old_file, "old");
  // Windows refuses to replace a read-only file in a plain move, so the move has to deal with the
  // attribute itself.
  ASSERT_TRUE(::SetFileAttributesW(old_file.c_str(), FILE_ATTRIBUTE_READONLY));
  write_all(temp.path() / L"staged", "new");
  auto moved =
      move_file_below(temp.path() / L"staged", temp.path(), {{"client", "data", "game.pck"}});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(read_all(old_file), "new");
  // The staged file must be gone from its old place: it is a move, not a copy.
  EXPECT_FALSE(fs::exists(temp.path() / L"staged"));

  write_all(temp.path() / L"staged", "newer");
  // The folder client/new does not exist yet; the move has to create it on its way to the target.
  ASSERT_TRUE(move_file_below(temp.path() / L"staged", temp.path(), {{"client", "new", "f"}}));
  EXPECT_EQ(read_all(temp.path() / L"client" / L"new" / L"f"), "newer");
}

TEST(MoveFileOutBelow, MovesAReadOnlyFileAwayAndLeavesFoldersAndMissingNames) {
  TempFolder temp;
  fs::create_directories(temp.path() / L"client" / L"data" / L"folder");
  const fs::path old_file = temp.path() / L"client" / L"data" / L"game.pck";
  write_all(old_file, "old");
  ASSERT_TRUE(::SetFileAttributesW(old_file.c_str(), FILE_ATTRIBUTE_READONLY));
  const fs::path client = temp.path() / L"client";

  // The file is named by components below `client`, while the destination is an ordinary path that
  // may lie outside that folder.
  auto moved = move_file_out_below(client, {{"data", "game.pck"}}, temp.path() / L"backup");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // True means that a file was moved. The names below show the other good outcome, false with no
  // error.
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(read_all(temp.path() / L"backup"), "old");

  // Nothing to move: a missing name or folder, a folder of that name.
  for (const std::vector<std::string>& name : std::vector<std::vector<std::string>>{
           {"data", "game.pck"}, {"missing", "game.pck"}, {"data", "folder"}}) {
    auto none = move_file_out_below(client, name, temp.path() / L"other");
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(*none);
  }
  EXPECT_TRUE(fs::is_directory(temp.path() / L"client" / L"data" / L"folder"));
  // A move that found nothing must not leave an empty destination behind, which could later be
  // taken for a saved file.
  EXPECT_FALSE(fs::exists(temp.path() / L"other"));
}

TEST(CreateNewFile, CreatesANewNameAndRefusesOneThatIsTaken) {
  TempFolder temp;
  auto made = create_new_file(temp.path() / L"new", 0644);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string text = "bytes";
  ASSERT_TRUE(made->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  ASSERT_TRUE(made->close().has_value());
  EXPECT_EQ(read_all(temp.path() / L"new"), "bytes");

  // The same name again: the call must fail instead of emptying the file, and the comparison at
  // the end shows that the first content survived.
  auto refused = create_new_file(temp.path() / L"new", 0644);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code(), ERROR_FILE_EXISTS);
  EXPECT_EQ(read_all(temp.path() / L"new"), "bytes");
}

// The fold against the system itself: the file system finds a file by the other name of a pair
// exactly when the fold makes the two one text, and so does the ordinal comparison without case.
TEST(FoldNameCase, TellsNamesApartAsTheFileSystemDoes) {
  for (const auto& pair : test_support::name_case_pairs()) {
    SCOPED_TRACE(pair.name);
    // A fresh folder for each pair, so that a file made for one pair cannot be found by a name of
    // another.
    TempFolder temp;
    const std::wstring a = (temp.path() / widen(pair.a)).native();
    const std::wstring b = (temp.path() / widen(pair.b)).native();
    // Only the name `a` is ever created. If `b` is found afterwards, the file system takes the two
    // for one name.
    win32::Handle made(::CreateFileW(a.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(made) << ::GetLastError();
    // Closes the file before the lookups, so that they find a plain file at rest.
    made.reset();
    EXPECT_EQ(::GetFileAttributesW(b.c_str()) != INVALID_FILE_ATTRIBUTES, pair.one_file);
    // -1 means that the text ends at its null, and TRUE ignores case. Both texts share the folder
    // part, so only the last names can make a difference.
    EXPECT_EQ(::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL,
              pair.one_file);
    EXPECT_EQ(fold_name_case(pair.a) == fold_name_case(pair.b), pair.one_file);
  }
}

TEST(MovesBelow, MovesInAndOutAcrossFolders) {
  TempFolder temp;
  const fs::path client = temp.path() / L"client";
  fs::create_directories(client);
  platform::MovesBelow moves(client);
  // The third round returns to folder "a" after "b" was used and finds a file there already, so it
  // covers both a change of folders on one object and a replacement.
  for (const char* folder : {"a", "b", "a"}) {
    write_all(temp.path() / L"staged", folder);
    ASSERT_TRUE(moves.move_in(temp.path() / L"staged", {{folder, "f"}}).has_value());
  }
  EXPECT_EQ(read_all(client / L"a" / L"f"), "a");
  EXPECT_EQ(read_all(client / L"b" / L"f"), "b");
  // The same object also moves files out, after several moves in.
  auto out = moves.move_out({{"b", "f"}}, temp.path() / L"backup");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(*out);
  EXPECT_EQ(read_all(temp.path() / L"backup"), "b");
}

TEST(FileReadAt, ReadsAtAnOffset) {
  TempFolder temp;
  write_all(temp.path() / L"file", "0123456789");
  auto file = File::open_read(temp.path() / L"file");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->size(), std::uint64_t{10});
  std::string buffer(4, '\0');
  auto span = std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
  // From offset 3 the four bytes are "3456". From offset 8 only two bytes are left, so the count
  // is 2 and just that part of the buffer is compared. Offset 20 lies past the end and gives 0,
  // not an error.
  EXPECT_EQ(file->read_at(3, span), std::size_t{4});
  EXPECT_EQ(buffer, "3456");
  EXPECT_EQ(file->read_at(8, span), std::size_t{2});
  EXPECT_EQ(buffer.substr(0, 2), "89");
  EXPECT_EQ(file->read_at(20, span), std::size_t{0});
}

TEST(ReplaceFileInOneStep, ReplacesTheTargetWholeOrLeavesItAsItWas) {
  TempFolder temp;
  const fs::path info = temp.path() / L"update_info";
  const fs::path next = temp.path() / L"update_info.tmp";
  write_all(info, "old");
  write_all(next, "new");
  ASSERT_TRUE(replace_file(next, info).has_value());
  EXPECT_EQ(read_all(info), "new");
  EXPECT_FALSE(fs::exists(next));

  // A missing source must fail without touching the target, so a reader of the target finds the
  // old content or the new, never none.
  auto failed = replace_file(temp.path() / L"missing.tmp", info);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_all(info), "new");
}

// ---------------------------------------------------------------------------------------------
// Long paths: every file call takes the extended-length form, so nothing stops at 260 characters
// (MAX_PATH). Wine takes long paths without that form too, so here these tests show that the
// conversion is right and that every operation works on a deep tree in the form it is given;
// what the form does on Windows itself is the system's documented rule.

TEST(SystemPath, IsTheAbsoluteExtendedFormOfAnyPath) {
  TempFolder temp;
  const std::wstring base = temp.path().native();
  // The expected values are made by putting a prefix before this path, which is right only for one
  // that starts with a drive letter.
  ASSERT_TRUE(base.size() > 3 && base[1] == L':') << utf8(temp.path());
  // Longer than MAX_PATH by itself. The name is only converted as text in this test; no such file
  // is made.
  const std::wstring long_name(300, L'n');
  wchar_t current[4096];
  const DWORD length = ::GetCurrentDirectoryW(4096, current);
  ASSERT_TRUE(length > 0 && length < 4096);
  std::wstring here(current, length);
  // Only the root of a drive ends in a backslash. Dropping it avoids a doubled one when the
  // relative path is joined on.
  if (here.ends_with(L'\\')) here.pop_back();
  struct Case {
    std::wstring path;
    std::wstring expected;
  };
  // In the second row slashes become backslashes, "." drops out, "b/.." cancels itself and the
  // doubled backslash becomes one, which leaves \a\c\d. A server path gets the prefix \\?\UNC in
  // place of its two leading backslashes.
  const Case cases[] = {
      {base, LR"(\\?\)" + base},
      {base + LR"(/a/./b/../c\\d)", LR"(\\?\)" + base + LR"(\a\c\d)"},
      {base + L"\\" + long_name, LR"(\\?\)" + base + L"\\" + long_name},
      {LR"(relative\x)", LR"(\\?\)" + here + LR"(\relative\x)"},
      {LR"(\\server\share\x\..\y)", LR"(\\?\UNC\server\share\y)"},
      // The system's own forms stay exactly as written: nothing is resolved below `\\?\`.
      {LR"(\\?\)" + base + LR"(\a\..\b)", LR"(\\?\)" + base + LR"(\a\..\b)"},
      {LR"(\\.\pipe\x)", LR"(\\.\pipe\x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.path));
    EXPECT_EQ(system_path(c.path).native(), c.expected);
  }
}

// A client folder whose files lie more than 260 characters below it: each kind of call that an
// install makes there, the lock and the log included, and the names in messages are the paths
// as given, never the system's form.
TEST(LongPaths, EveryFileOperationWorksFarBelowAFolder) {
  TempFolder temp;
  const fs::path root = temp.path() / L"client";
  ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
  std::vector<std::string> folders;
  // Each name has 8 + 33 = 41 characters, 42 with its separator, so eight of them add 336
  // characters. That is past MAX_PATH even without the path of the root.
  for (int i = 0; i < 8; ++i)
    folders.push_back("folder-" + std::to_string(i) + std::string(33, 'd'));
  fs::path deep = root;
  for (const std::string& folder : folders) deep /= widen(folder);
  ASSERT_GT(deep.native().size() - root.native().size(), 300u);
  // Gives the components of a file in the deepest folder, for the calls that take a root and a
  // list of names.
  const auto below = [&](std::string_view name) {
    std::vector<std::string> components = folders;
    components.emplace_back(name);
    return components;
  };
  // Only a view of the text: the bytes must outlive the call that uses them, as the literals here
  // do.
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // Reads through File instead of read_all, whose stream gets the path without the extended form.
  // An error comes back as text in parentheses, so a failed comparison shows its cause. 64 bytes
  // are enough for each content used here.
  const auto content = [](const fs::path& path) -> std::string {
    auto file = File::open_read(path);
    if (!file) return "(" + file.error().message() + ")";
    std::string text(64, '\0');
    auto read = file->read_at(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), 64));
    if (!read) return "(" + read.error().message() + ")";
    text.resize(*read);
    return text;
  };

  ASSERT_TRUE(create_folder_below(root, folders).has_value());
  EXPECT_TRUE(fs::is_directory(link_status(deep)));
  {
    auto file = create_file_below(root, below("pack.bin"), 0644);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->write_all(bytes("pack")).has_value());
    ASSERT_TRUE(file->close().has_value());
  }
  EXPECT_EQ(content(deep / L"pack.bin"), "pack");
  EXPECT_TRUE(can_open_regular_file(deep / L"pack.bin"));
  {
    const std::vector<std::string> components = below("pack.bin");
    auto file = File::open_read_below(root, components);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->size().value_or(0), 4u);
  }
  {
    auto file = create_new_file(deep / L"new.bin", 0644);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->write_all(bytes("new")).has_value());
    ASSERT_TRUE(file->close().has_value());
  }
  EXPECT_EQ(create_new_file(deep / L"new.bin", 0644).error().os_code(), ERROR_FILE_EXISTS);

  // Moves in, out, a replacement and a rename, as the staging and the undo make them.
  write_all(temp.path() / L"staged", "staged");
  ASSERT_TRUE(move_file_below(temp.path() / L"staged", root, below("pack.bin")).has_value());
  EXPECT_EQ(content(deep / L"pack.bin"), "staged");
  // pack.bin now holds "staged"; this takes it out to `backup`, and the MovesBelow block puts it
  // back and takes new.bin out. The replacement then gives pack.bin the content "new", which the
  // rename carries on to renamed.bin.
  auto out = move_file_out_below(root, below("pack.bin"), temp.path() / L"backup");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(*out);
  EXPECT_EQ(read_all(temp.path() / L"backup"), "staged");
  {
    MovesBelow moves(root);
    ASSERT_TRUE(moves.move_in(temp.path() / L"backup", below("pack.bin")).has_value());
    // value_or(false) lets an error and "nothing was moved" both fail the check.
    EXPECT_TRUE(moves.move_out(below("new.bin"), temp.path() / L"new").value_or(false));
  }
  ASSERT_TRUE(replace_file(temp.path() / L"new", deep / L"pack.bin").has_value());
  EXPECT_EQ(content(deep / L"pack.bin"), "new");
  ASSERT_TRUE(rename_file(deep / L"pack.bin", deep / L"renamed.bin").has_value());
  EXPECT_TRUE(fs::exists(link_status(deep / L"renamed.bin")));
  EXPECT_FALSE(fs::exists(link_status(deep / L"pack.bin")));
  ASSERT_TRUE(write_file_replacing(deep / L"update_info", bytes("info")).has_value());
  EXPECT_EQ(content(deep / L"update_info"), "info");
  ASSERT_TRUE(flush_files_in(deep).has_value());
  ASSERT_TRUE(flush_files_below(root).has_value());
  EXPECT_GT(available_space(deep).value_or(0), 0u);

  // The lock and the log of a data folder that lies this deep.
  {
    // The lock is still held while the log is written. Both close at the end of this block, so
    // neither stands in the way when the whole tree is removed below.
    auto lock = FileLock::try_acquire(deep / L"updater.lock");
    EXPECT_TRUE(lock.has_value());
    auto log = open_for_append(deep / L"updater.log");
    ASSERT_TRUE(log.has_value()) << log.error().message();
    ASSERT_TRUE(log->write_all(bytes("line\n")).has_value());
  }
  EXPECT_EQ(content(deep / L"updater.log"), "line\n");

  // A read-only file is removed too; what is gone is no failure.
  ASSERT_TRUE(
      ::SetFileAttributesW(system_path(deep / L"renamed.bin").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(remove_path(deep / L"update_info").value_or(false));
  // The file is already gone, so the answer is false. value_or(true) makes an error fail this
  // check instead of passing for that answer.
  EXPECT_FALSE(remove_path(deep / L"update_info").value_or(true));
  // The tree still holds the read-only renamed.bin, which an ordinary delete on Windows refuses.
  auto removed = remove_tree(root);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(link_status(root).type(), fs::file_type::not_found);
}

// ---------------------------------------------------------------------------------------------
// Files in use: another process holds a file open without sharing deletion, as a virus scanner
// or a running game does; every rename, replacement and removal waits for it.

// This test program started as a child that holds `file` for `seconds` once it has it.
struct FileHolder {
  // The child's arguments use the parameter `record`, not the member of the same name, which is
  // set only after `child`. The file must exist already, because the child opens it and creates
  // nothing.
  FileHolder(const fs::path& file, const fs::path& record, int seconds)
      : child(self_path(), {widen(test_support::kHoldFileMode), file.native(), record.native(),
                            std::to_wstring(seconds)}),
        record(record) {}
  // Whether the child has the file open by now (waiting up to 20 s for it).
  bool holding() const {
    for (int i = 0; i < 1000; ++i) {
      // The line break belongs to the check, so a half-written line does not count. Further lines
      // may follow by the time it is read.
      if (read_all(record).starts_with("held\n")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  Child child;
  fs::path record;
};

// One change of the files below a temporary folder, with the file that another process holds.
struct InUseCase {
  std::string_view name;
  std::vector<std::wstring> held;  // below the folder
  // Takes the folder made by in_use_folder and does the one change that the held file stands in
  // the way of.
  std::function<std::expected<void, IoError>(const fs::path&)> change;
  // Checks the outcome on disk; it makes sense only after `change` has succeeded.
  std::function<void(const fs::path&)> expect_done;
};

// Turns "no error, but nothing moved" into an error. Without this a change that did nothing would
// pass for one that waited and succeeded.
std::expected<void, IoError> moved(std::expected<bool, IoError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return std::unexpected(IoError::custom(ErrorKind::Other, "nothing was moved"));
  return {};
}

// Every folder holds client/data/pack.bin ("old"), staged ("new") and tree/sub/f.
std::vector<InUseCase> in_use_cases() {
  const auto pack = [](const fs::path& root) { return root / L"client" / L"data" / L"pack.bin"; };
  const std::vector<std::string> pack_below = {"data", "pack.bin"};
  // The functions capture by copy because they are called after this one has returned and its
  // locals are gone.
  return {
      {"AMoveOutOfTheClient",
       {L"client", L"data", L"pack.bin"},
       [=](const fs::path& root) {
         return moved(move_file_out_below(root / L"client", pack_below, root / L"backup"));
       },
       [=](const fs::path& root) {
         EXPECT_FALSE(fs::exists(pack(root)));
         EXPECT_EQ(read_all(root / L"backup"), "old");
       }},
      {"AMoveOverAClientFile",
       {L"client", L"data", L"pack.bin"},
       [=](const fs::path& root) {
         // Here the held file is the target that gets replaced. The next case makes the same move
         // with the source held, so both ends of a move are covered.
         return move_file_below(root / L"staged", root / L"client", pack_below);
       },
       [=](const fs::path& root) { EXPECT_EQ(read_all(pack(root)), "new"); }},
      {"AMoveOfAStagedFile",
       {L"staged"},
       [=](const fs::path& root) {
         return move_file_below(root / L"staged", root / L"client", pack_below);
       },
       [=](const fs::path& root) { EXPECT_EQ(read_all(pack(root)), "new"); }},
      {"AReplacement",
       {L"client", L"data", L"pack.bin"},
       [=](const fs::path& root) { return replace_file(root / L"staged", pack(root)); },
       [=](const fs::path& root) { EXPECT_EQ(read_all(pack(root)), "new"); }},
      {"ARenameOfTheHeldFile",
       {L"staged"},
       [=](const fs::path& root) { return rename_file(root / L"staged", root / L"renamed"); },
       [=](const fs::path& root) { EXPECT_EQ(read_all(root / L"renamed"), "new"); }},
      {"ARemoval",
       {L"staged"},
       [=](const fs::path& root) { return moved(remove_path(root / L"staged")); },
       [=](const fs::path& root) { EXPECT_FALSE(fs::exists(root / L"staged")); }},
      {"ARemovalOfAFolderAndWhatItHolds",
       {L"tree", L"sub", L"f"},
       [=](const fs::path& root) { return remove_tree(root / L"tree"); },
       [=](const fs::path& root) { EXPECT_FALSE(fs::exists(root / L"tree")); }},
  };
}

// Builds the files anew for each case, since a change uses them up. The root is a folder inside
// the temporary one, which leaves room for the child's record outside the files under test.
fs::path in_use_folder(const TempFolder& temp) {
  const fs::path root = temp.path() / L"root";
  fs::create_directories(root / L"client" / L"data");
  fs::create_directories(root / L"tree" / L"sub");
  write_all(root / L"client" / L"data" / L"pack.bin", "old");
  write_all(root / L"staged", "new");
  write_all(root / L"tree" / L"sub" / L"f", "f");
  return root;
}

// Joins the parts below the root: tree, sub and f give root/tree/sub/f.
fs::path held_path(const fs::path& root, const InUseCase& c) {
  fs::path path = root;
  for (const std::wstring& part : c.held) path /= part;
  return path;
}

TEST(FilesInUse, AChangeWaitsUntilTheOtherProgramLetsGo) {
  for (const InUseCase& c : in_use_cases()) {
    SCOPED_TRACE(std::string(c.name));
    TempFolder temp;
    const fs::path root = in_use_folder(temp);
    // The child keeps the file for one second after opening it, far less than the wait of about 10
    // s that the next test measures.
    FileHolder holder(held_path(root, c), temp.path() / L"record", 1);
    ASSERT_TRUE(holder.child.started());
    // The change may start only when the child has the file open; otherwise it could succeed
    // without having waited for anything.
    ASSERT_TRUE(holder.holding());
    auto done = c.change(root);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    c.expect_done(root);
    // Waits for the child to end by itself, so that its record is complete when it is compared.
    EXPECT_TRUE(holder.child.ended());
    EXPECT_EQ(read_all(holder.record), "held\nreleased\nEND\n");
  }
}

TEST(FilesInUse, PastTheWaitTheChangeFailsNamingTheFileAndChangesNothing) {
  // Each of these cases lasts the whole wait, so only three run: a held source, a held target and
  // a file held inside a folder.
  const std::vector<std::string_view> names = {"AMoveOutOfTheClient", "AMoveOverAClientFile",
                                               "ARemovalOfAFolderAndWhatItHolds"};
  for (const InUseCase& c : in_use_cases()) {
    if (std::ranges::find(names, c.name) == names.end()) continue;
    SCOPED_TRACE(std::string(c.name));
    TempFolder temp;
    const fs::path root = in_use_folder(temp);
    const fs::path held = held_path(root, c);
    // 120 s is far longer than the wait, so the file cannot come free while the change is still
    // trying.
    FileHolder holder(held, temp.path() / L"record", 120);
    ASSERT_TRUE(holder.holding());
    const auto asked = std::chrono::steady_clock::now();
    auto done = c.change(root);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(done.has_value());
    // It failed only once the wait (about 10 s) was over, not at the first refusal.
    EXPECT_GE(waited, std::chrono::seconds(9))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // The message names the file that is held, even where the call was given only the folder above
    // it, as in the removal of the tree.
    EXPECT_EQ(done.error().message(), "`" + utf8(held) +
                                          "` is in use by another program\nClose the game and "
                                          "any other program that may have it open, then start "
                                          "the updater again.");
    EXPECT_EQ(done.error().kind(), ErrorKind::ResourceBusy);
    // The content that in_use_folder wrote, chosen by the last part of the held path: pack.bin
    // holds "old", f holds "f" and staged holds "new".
    const std::string before = c.held.back() == L"pack.bin" ? "old"
                               : c.held.back() == L"f"      ? "f"
                                                            : "new";
    EXPECT_EQ(read_all(held), before);
    // A failed move must leave its source in place and no destination behind, so that the whole
    // step can be tried again.
    EXPECT_EQ(read_all(root / L"staged"), "new");
    EXPECT_FALSE(fs::exists(root / L"backup"));
    EXPECT_TRUE(holder.child.kill());
  }
}

// A running program can be renamed but not removed; the removal is not waited for (no wait helps
// while the program runs) and fails with the system's error. Once it has ended, the file goes.
TEST(FilesInUse, ARunningProgramIsMovedAsideAndRemovedOnceItHasEnded) {
  TempFolder temp;
  fs::create_directories(temp.path() / L"client");
  const fs::path game = temp.path() / L"client" / L"game.exe";
  // A copy of this test program plays the game, because the program file must be one that really
  // runs and may be moved and removed.
  ASSERT_TRUE(::CopyFileW(self_path().c_str(), game.c_str(), FALSE));
  const fs::path record = temp.path() / L"record.txt";
  // The lock itself does not matter here; this mode simply keeps the program running until it is
  // killed, for two minutes at most.
  Child running(game, {widen(test_support::kHoldLockMode), (temp.path() / L"lock").native(),
                       record.native()});
  ASSERT_TRUE(running.started());
  ASSERT_EQ(wait_for_record(record), "held\nEND\n");

  const fs::path aside = temp.path() / L"game.exe.old";
  // Windows lets the file of a running program change its name, although it cannot be removed or
  // overwritten. This is how a new version can take the place of a running one.
  auto out = move_file_out_below(temp.path() / L"client", {{"game.exe"}}, aside);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(*out);
  write_all(temp.path() / L"new.exe", "new");
  // The old name is free again, so the new file goes in while the old program still runs from its
  // new name.
  ASSERT_TRUE(move_file_below(temp.path() / L"new.exe", temp.path(), {{"client", "game.exe"}}));
  EXPECT_EQ(read_all(game), "new");

  auto removed = remove_tree(aside);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().os_code(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(aside));
  ASSERT_TRUE(running.kill());
  // The system lets go of the program's file as the process ends.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // Each failed round leaves the file there, so the removal can be repeated, with at least 10 s
    // of pauses in all.
    gone = remove_tree(aside).has_value();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(fs::exists(aside));
}

// ---------------------------------------------------------------------------------------------

bool held_elsewhere(const std::expected<FileLock, LockFailure>& attempt) {
  return !attempt && std::holds_alternative<LockHeldElsewhere>(attempt.error());
}

// What a child process finds when it tries to take the lock of `lock` once.
std::string child_tries_lock(const fs::path& lock, const fs::path& record) {
  // An earlier call may have left a record at this path, and wait_for_record would return that old
  // answer at once.
  fs::remove(record);
  auto started = spawn_detached(
      self_path(),
      std::vector<std::string>{std::string(test_support::kLockMode), utf8(lock), utf8(record)});
  if (!started) return "(not started: " + started.error().message() + ")";
  return wait_for_record(record);
}

TEST(FileLock, OneHolderAtATimeAcrossProcesses) {
  TempFolder temp;
  const fs::path lock = temp.path() / L"updater.lock";
  const fs::path record = temp.path() / L"record.txt";
  {
    auto held = FileLock::try_acquire(lock);
    ASSERT_TRUE(held.has_value());
    // A second attempt is refused within the same process too, not only in another one.
    EXPECT_TRUE(held_elsewhere(FileLock::try_acquire(lock)));
    EXPECT_EQ(child_tries_lock(lock, record), "lock=held\nEND\n");
  }
  // The block has ended and with it the first holder, so a new process can take the lock now.
  EXPECT_EQ(child_tries_lock(lock, record), "lock=taken\nEND\n");
}

// The system gives the lock back when its holder is killed.
TEST(FileLock, AKilledHolderReleasesIt) {
  TempFolder temp;
  const fs::path lock = temp.path() / L"updater.lock";
  const fs::path record = temp.path() / L"record.txt";
  Child holder(self_path(), {widen(test_support::kHoldLockMode), lock.native(), record.native()});
  ASSERT_TRUE(holder.started());
  // The child writes this record only after it has the lock, so the attempt that follows cannot
  // come too early.
  ASSERT_EQ(wait_for_record(record), "held\nEND\n");
  EXPECT_TRUE(held_elsewhere(FileLock::try_acquire(lock)));

  ASSERT_TRUE(holder.kill());
  // kill() waits for the end of the process, so a single attempt has to succeed here.
  EXPECT_TRUE(FileLock::try_acquire(lock).has_value());
}

// An overgrown log is set aside while another process (the copy that handed over) still appends
// to it: that process's lines follow the file, this run starts a new one.
TEST(LogFile, IsSetAsideWhileAnotherKeepsItOpen) {
  TempFolder temp;
  const fs::path log = temp.path() / L"updater.log";
  const fs::path previous = temp.path() / L"updater.log.1";
  // One byte over the limit, the smallest size that must be set aside.
  const std::string old(kLogRotationSize + 1, 'o');
  write_all(log, old);
  write_all(previous, "older");
  // Opened before the rotation, so that the log has to be renamed while this handle is in use.
  auto other = open_for_append(log);
  ASSERT_TRUE(other.has_value()) << other.error().message();

  // Closes a log that an earlier test may have left open in this process, so that the lines below
  // go to the new file alone.
  support::log::close();
  ASSERT_TRUE(start_log_file(log, previous, LogRotation::RotatePastLimit));
  support::log::record("this run\n");
  support::log::close();
  const std::string line = "other\n";
  ASSERT_TRUE(other->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
  ASSERT_TRUE(other->close().has_value());

  // The old log took the place of "older", and the line written afterwards through the old handle
  // followed it. Comparing inside EXPECT_TRUE keeps a failure from printing the huge text.
  EXPECT_TRUE(read_all(previous) == old + line);
  static const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z this run\n)");
  // regex_match covers the whole file, so it must hold exactly one line: a UTC time with
  // milliseconds, then the recorded text.
  EXPECT_TRUE(std::regex_match(read_all(log), stamped)) << read_all(log);
}

// ---------------------------------------------------------------------------------------------

struct FoundBox {
  HWND window = nullptr;
  std::vector<std::wstring> texts;
  int buttons = 0;
};

BOOL CALLBACK collect_child(HWND child, LPARAM data) {
  // The pointer leads to a local of the test. That is sound because EnumChildWindows makes all its
  // calls before it returns.
  auto* box = reinterpret_cast<FoundBox*>(data);
  wchar_t class_name[64] = {};
  ::GetClassNameW(child, class_name, 64);
  wchar_t text[1024] = {};
  ::GetWindowTextW(child, text, 1024);
  if (std::wstring_view(class_name) == L"Button") ++box->buttons;
  // Static controls without text, such as one that shows only an icon, are left out.
  if (std::wstring_view(class_name) == L"Static" && text[0] != L'\0') box->texts.push_back(text);
  // FALSE would end the enumeration at this child.
  return TRUE;
}

TEST(ShowErrorDialog, ShowsAnErrorBoxWithOneButtonUntilItIsClosed) {
  const std::string caption = "Velmora Updater test \xE2\x80\x94 dialog";
  const std::string message =
      "Failed to launch child process:\nC:\\J\xC3\xB6"
      "rg\\velmora.exe";
  std::optional<std::expected<void, IoError>> result;
  // The call returns only when the box is closed, so it needs a thread of its own while the test
  // looks at the box. The thread uses the test's locals by reference.
  std::thread shower([&] { result = desktop::show_error_dialog(caption, message); });

  FoundBox box;
  for (int i = 0; i < 1000 && box.window == nullptr; ++i) {
    // "#32770" is the window class of the system's dialogs. The caption holds a dash outside
    // ASCII, so finding it also shows that the text was converted rightly.
    box.window = ::FindWindowW(L"#32770", widen(caption).c_str());
    if (box.window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (box.window == nullptr) {
    // Nothing to close: the call failed (and returned) or shows something else.
    if (result.has_value()) {
      // A std::thread that is neither joined nor detached ends the whole program when it is
      // destroyed.
      shower.join();
      FAIL() << "no message box: " << (result->has_value() ? "" : result->error().message());
    }
    shower.detach();
    FAIL() << "no message box with the caption appeared";
  }
  ::EnumChildWindows(box.window, collect_child, reinterpret_cast<LPARAM>(&box));
  EXPECT_EQ(box.buttons, 1);
  bool message_shown = false;
  for (const std::wstring& text : box.texts) {
    std::wstring plain;
    for (wchar_t c : text) {
      // The control may hold its line ends as CR LF while the message has LF alone, so CR is
      // dropped before the comparison.
      if (c != L'\r') plain += c;
    }
    message_shown = message_shown || plain == widen(message);
  }
  EXPECT_TRUE(message_shown);
  EXPECT_FALSE(result.has_value()) << "the call returned while the box was open";

  const bool pressed = test_support::press_return_in(box.window);
  // If the key press cannot be sent, this closes the box as its OK button would; otherwise the
  // join below would wait forever.
  if (!pressed) ::PostMessageW(box.window, WM_COMMAND, IDOK, 0);
  // After the join the thread has finished with `result`, so its final value can be read.
  shower.join();
  EXPECT_TRUE(pressed) << "xdotool could not be started";
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
}

}  // namespace
}  // namespace velmora::platform
