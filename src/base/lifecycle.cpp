/*
 * Runs tasks on threads, keeps their stop state and reason under one mutex, and turns exhausted
 * memory into a process exit. A thread hands its task's result to finished, which lowers the
 * running count, requests the stop on an error or the last end, and wakes Wait. Memory failures
 * reach ExitOutOfMemory from a task's own catch or, once installed, from the terminate handler.
 */
#include "base/lifecycle.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

namespace fathom {
namespace {

std::atomic<OutOfMemoryHook> gOutOfMemoryHook{nullptr};
std::atomic<bool> gExiting{false};
std::terminate_handler gPreviousTerminate = nullptr;

void writeAll(int fd, const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool isOutOfMemory(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

[[noreturn]] void onTerminate() noexcept {
  if (isOutOfMemory(std::current_exception())) ExitOutOfMemory("a thread");
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  std::abort();
}

}  // namespace

void ExitOutOfMemory(const char* where, bool useHook) noexcept {
  constexpr std::string_view kPrefix = "fathom: ";
  char line[256];
  std::snprintf(line, sizeof line, "%.*sout of memory in %s; exiting\n", static_cast<int>(kPrefix.size()),
                kPrefix.data(), where);
  // snprintf returns the untruncated length, so the buffer itself is measured in case a long
  // `where` was cut.
  const std::size_t size = std::strlen(line);
  writeAll(STDERR_FILENO, line, size);
  // The first thread here tells the log; one that comes while it does only leaves.
  if (!gExiting.exchange(true) && useHook) {
    if (OutOfMemoryHook hook = gOutOfMemoryHook.load()) {
      line[size - 1] = '\0';
      hook(line + kPrefix.size());
    }
  }
  // _Exit need not flush stdio, so buffered output is pushed out here.
  std::fflush(stdout);
  std::_Exit(EXIT_FAILURE);
}

void SetOutOfMemoryHook(OutOfMemoryHook hook) noexcept { gOutOfMemoryHook.store(hook); }

void InstallOutOfMemoryTerminateHandler() noexcept {
  std::terminate_handler previous = std::set_terminate(onTerminate);
  // A second call gets onTerminate back; storing it would make the handler call itself without
  // end.
  if (previous != onTerminate) gPreviousTerminate = previous;
}

Lifecycle::~Lifecycle() {
  Kill();
  Wait();
}

void Lifecycle::Go(std::function<Error(std::stop_token)> task, std::function<void()> then) {
  std::lock_guard lock(mu_);
  ++running_;
  started_ = true;
  threads_.emplace_back([this, task = std::move(task), then = std::move(then)] {
    try {
      finished(task(stop_.get_token()));
      if (then) then();
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory("a task");
    }
  });
}

void Lifecycle::Kill(Error reason) {
  std::lock_guard lock(mu_);
  if (!dying_) {
    dying_ = true;
    reason_ = std::move(reason);
    // Stop callbacks run inside this call with mu_ held, so they must not call Kill, Alive or
    // Ended.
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
  // Joined without mu_, which the last thread still needs: the count hits zero before its Kill,
  // and joining lets that reason be recorded before it is read below.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace fathom
