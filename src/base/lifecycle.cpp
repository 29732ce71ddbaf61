#include "base/lifecycle.hpp"

#include <utility>

namespace fathom {

Lifecycle::~Lifecycle() {
  Kill();
  Wait();
}

void Lifecycle::Go(std::function<Error(std::stop_token)> task, std::function<void()> then) {
  std::lock_guard lock(mu_);
  ++running_;
  started_ = true;
  threads_.emplace_back([this, task = std::move(task), then = std::move(then)] {
    finished(task(stop_.get_token()));
    if (then) then();
  });
}

void Lifecycle::Kill(Error reason) {
  std::lock_guard lock(mu_);
  if (!dying_) {
    dying_ = true;
    reason_ = std::move(reason);
    stop_.request_stop();
  } else if (!reason_ && reason) {
    reason_ = std::move(reason);
  }
}

bool Lifecycle::Alive() const {
  std::lock_guard lock(mu_);
  return !dying_;
}

bool Lifecycle::Ended() const {
  std::lock_guard lock(mu_);
  return started_ && running_ == 0;
}

void Lifecycle::finished(Error result) {
  bool last;
  {
    std::lock_guard lock(mu_);
    last = --running_ == 0;
  }
  if (result || last) Kill(std::move(result));
  if (last) {
    std::lock_guard lock(mu_);
    dead_.notify_all();
  }
}

Error Lifecycle::Wait() {
  std::vector<std::jthread> threads;
  {
    std::unique_lock lock(mu_);
    dead_.wait(lock, [&] { return running_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace fathom
