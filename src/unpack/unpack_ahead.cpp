/*
 * Runs the unpack of a growing partial file as a background job and steers it through shared
 * state. The listener's callbacks record progress under the mutex and wake the job. finish() marks
 * the input complete and collects the result, while destruction stops the job early; both wait for
 * it before taking the result.
 */
#include "unpack/unpack_ahead.h"

#include <memory>
#include <mutex>
#include <optional>

#include "unpack/unpack_ahead_state.h"

namespace velmora::logic {

UnpackAhead::UnpackAhead(std::filesystem::path part, std::filesystem::path target,
                         std::uint64_t unverified_limit)
    : state_(std::make_shared<State>(std::move(part), std::move(target), unverified_limit)) {
  thread_ = core::start_in_background([state = state_] { state->run(); });
}

UnpackAhead::~UnpackAhead() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->changed.notify_all();
  thread_.wait();
  // The background job may hold the shared state a moment longer than its work: what it left
  // there goes now, not whenever the state does.
  (void)state_->take_result();
}

PartListener UnpackAhead::listener() {
  // Weak, so a listener that outlives this object does not keep the state alive; its calls then do
  // nothing.
  const std::weak_ptr<State> weak = state_;
  PartListener watch;
  watch.written = [weak](std::uint64_t length, std::uint64_t whole) {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    std::uint64_t more = 0;
    {
      std::lock_guard lock(state->mutex);
      // Only growth counts: from 100 to 300 gives 200, from 300 to 100 gives 0 instead of
      // wrapping.
      more = length > state->written ? length - state->written : 0;
      state->written = length;
      state->whole = whole;
      state->told = true;
    }
    state->changed.notify_all();
    state->flush_steps.wrote(more);
  };
  watch.emptied = [weak] {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      // Until `written` has been called the job has read nothing, so emptying the file then costs
      // nothing.
      if (state->told) state->spoiled = true;
    }
    state->changed.notify_all();
  };
  return watch;
}

std::optional<UnpackedAhead> UnpackAhead::finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->changed.notify_all();
  thread_.wait();
  std::optional<UnpackedAhead> result = state_->take_result();
  std::lock_guard lock(state_->mutex);
  if (state_->spoiled) return std::nullopt;  // its staging folder goes with `result`
  return result;
}

}  // namespace velmora::logic
