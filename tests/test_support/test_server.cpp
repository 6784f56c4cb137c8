/*
 * Spawns the helper programs of the HTTP tests and makes the data those tests compare against. A
 * server runs as a child with pipes on its standard input and output: the constructor blocks until
 * the child has written its port as its first line, so url() is usable once construction returns.
 * Failing to make the folder, the certificate or the server is recorded on the current test and
 * not thrown, so the caller's code still goes on.
 */
#include "test_support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

extern char** environ;

namespace velmora::logic::http::httptest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-http-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name only after this
  // call.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code a failed removal is not thrown; an exception leaving a destructor would end
  // the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// The pointers refer into `words`, which must outlive the result and stay unchanged until the
// spawn. The closing null marks the end of the arguments.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int run_program(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  auto argv = argv_of(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Certificate make_self_signed_certificate(const fs::path& dir) {
  Certificate certificate{dir / "server.pem", dir / "server.key"};
  // Clients check an IP address against subjectAltName, so the common name alone would not do.
  // -nodes leaves the key unencrypted, and the server can load it without a passphrase.
  const int status =
      run_program("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              certificate.key.string(), "-out", certificate.cert.string()});
  EXPECT_EQ(status, 0) << "openssl could not make the test certificate";
  return certificate;
}

TestServer::TestServer(std::optional<Certificate> tls) : tls_(tls.has_value()) {
  std::vector<std::string> words{VELMORA_TEST_PYTHON, VELMORA_HTTP_TEST_SERVER};
  if (tls) {
    words.insert(words.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
  }
  auto argv = argv_of(words);

  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the pipe ends out of the child, and out of other programs spawned later;
  // the copies that dup2 puts on 0 and 1 stay open.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const int started = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  // The parent must drop its copy of the write end, or the read below would never see end of file
  // if the child died before reporting a port.
  close(from_child[1]);
  stdin_fd_ = to_child[1];
  if (started != 0) {
    // A failed spawn leaves the pid unspecified. The destructor must not signal it, and kill(-1)
    // would reach every process this user may signal.
    pid_ = -1;
    close(from_child[0]);
    ADD_FAILURE() << "could not start " << words[0];
    return;
  }

  // The first line of its output is the port.
  std::string line;
  char c = 0;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  close(from_child[0]);
  // A child that ended without output leaves `line` empty, which atoi turns into 0 and the next
  // check reports.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the test server did not report its port";
}

TestServer::~TestServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TestServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

TestServer& shared_server() {
  static auto server = std::make_unique<TestServer>();
  return *server;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // For example, byte 35 is 248 and byte 36 is 255 mod 251 = 4. The sequence repeats every 251
  // bytes, so blocks shifted by a power of two do not look alike.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
  return bytes;
}

int closed_port() {
  // Bind a port and close it again: nothing listens there afterwards.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  // Port 0 let the kernel choose, so the number has to be read back while the socket is still
  // open.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velmora::logic::http::httptest
