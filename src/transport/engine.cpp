#include "transport/engine.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "support/fatal.h"

namespace velmora::logic::http::detail {

Engine::Engine() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_.reset(curl_multi_init());
  if (!multi_) support::fatal("Failed to create the HTTP client");
  // A server sees a few connections from one updater at most.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMostConnections);
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  curl_multi_wakeup(multi_.get());
  thread_.join();
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_.get(), easy);
    transfer->finish(CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
  }
  for (auto& command : commands_) {
    if (command.op == Op::Add) {
      command.transfer->finish(CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
    }
  }
}

void Engine::submit(Command command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_.get());
}

void Engine::apply(Command& command) {
  CURL* easy = command.transfer->easy.get();
  switch (command.op) {
    case Op::Add:
      if (CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
        command.transfer->finish(CURLE_FAILED_INIT, curl_multi_strerror(code));
      } else {
        active_.emplace(easy, command.transfer);
      }
      break;
    case Op::Remove:
      if (active_.erase(easy) != 0) curl_multi_remove_handle(multi_.get(), easy);
      break;
    case Op::Resume:
      if (active_.contains(easy)) {
        {
          std::lock_guard lock(command.transfer->mutex);
          command.transfer->paused = false;
          command.transfer->resume_requested = false;
        }
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      break;
  }
}

int Engine::wake_aged_readers() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& [easy, transfer] : active_) {
    std::function<void()> wake;
    {
      std::lock_guard lock(transfer->mutex);
      wake = transfer->take_waiter_if_ready(now);
      if (auto deadline = transfer->next_deadline(); deadline && (!next || *deadline < *next)) {
        next = deadline;
      }
    }
    if (wake) wake();
  }
  if (!next) return 1000;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 1, 1000));
}

void Engine::run() {
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      commands.swap(commands_);
    }
    for (auto& command : commands) apply(command);
    commands.clear();

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> transfer = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_.get(), easy);
      transfer->finish(result);
    }
    curl_multi_poll(multi_.get(), nullptr, 0, wake_aged_readers(), nullptr);
  }
}

}  // namespace velmora::logic::http::detail
