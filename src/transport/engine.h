#pragma once

// The client's own thread and the curl multi handle that it drives: every transfer of one client
// runs there, and the tasks that read them are woken from there.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transport/transfer.h"

namespace velmora::logic::http::detail {

/// The most connections that one client holds to one server at once; more transfers wait.
inline constexpr long kMostConnections = 6;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
/// A curl multi handle with one owner.
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

class Engine {
 public:
  /// Starts the thread. Ends the program with a fatal error when curl cannot make a multi handle.
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  /// Stops the thread; transfers still running finish with "the HTTP client was shut down".
  ~Engine();

  /// Starts `transfer` (its easy handle configured); a failure to add it finishes it.
  void add(std::shared_ptr<Transfer> transfer) {
    transfer->nudge_engine = [this] { curl_multi_wakeup(multi_.get()); };
    submit({Op::Add, std::move(transfer)});
  }
  /// Ends `transfer` if it still runs; its reader is not woken.
  void remove(std::shared_ptr<Transfer> transfer) { submit({Op::Remove, std::move(transfer)}); }
  /// Lets a transfer paused by a full queue go on.
  void resume(std::shared_ptr<Transfer> transfer) { submit({Op::Resume, std::move(transfer)}); }

 private:
  enum class Op { Add, Remove, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  void submit(Command command);
  void apply(Command& command);
  void run();
  /// Wakes the readers whose bytes have waited long enough; returns how many milliseconds the
  /// next such wake is away (at most 1000).
  int wake_aged_readers();

  MultiHandle multi_;
  std::mutex mutex_;
  std::vector<Command> commands_;  // guarded by mutex_
  bool stop_ = false;              // guarded by mutex_
  // The transfers in the multi handle; the client's thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace velmora::logic::http::detail
