// Lifecycle: runs a group of tasks and carries their stop request and end reason.
//
// - It starts alive, with no reason.
// - Kill(reason) is a death request: while alive, the reason is recorded and the stop
//   request set; while dying with no reason recorded, a non-empty reason replaces it;
//   otherwise nothing changes.
// - A task that ends with an error makes a death request with it; when the last task
//   ends it makes a death request with its own result and the tracker is dead.
// - Wait blocks until it is dead and returns the recorded reason.
// Thread-safe. The tasks are std::jthreads owned here and joined by Wait or the
// destructor (which requests a stop first). A task that runs out of memory (a
// std::bad_alloc reaches the top of its thread) ends the process: ExitOutOfMemory.
//
// ExitOutOfMemory and the terminate handler are the process's answer to memory
// running out anywhere: no thread lets std::bad_alloc end it with an abort.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace fathom {

// Ends the process with exit code 1 after memory ran out in `where` (a thread's top):
// one line on standard error ("fathom: out of memory in <where>; exiting"), the same
// line through the hook when `useHook` (the log: a thread that the hook itself needs,
// the logging thread, passes false), then _Exit. Allocates nothing. When two threads
// get here at once, the second only writes its line and exits.
[[noreturn]] void ExitOutOfMemory(const char* where, bool useHook = true) noexcept;
// Called by ExitOutOfMemory with the line (no "fathom: " prefix, no line feed); one
// for the process, set before threads start. The hook must not throw.
using OutOfMemoryHook = void (*)(const char* line) noexcept;
void SetOutOfMemoryHook(OutOfMemoryHook hook) noexcept;
// Makes std::terminate end the process through ExitOutOfMemory when it was called for
// a std::bad_alloc that left a thread (threads started by code that catches nothing at
// its top); any other cause goes to the handler in force before, which aborts.
void InstallOutOfMemoryTerminateHandler() noexcept;

class Lifecycle {
 public:
  Lifecycle() = default;
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Starts `task` on a thread of its own; its result feeds the rules above. `then`, if
  // given, runs on that thread once the result has been taken in: a task that was the
  // last one has by then left the tracker dead and Ended, so whoever `then` tells about
  // the end sees it.
  void Go(std::function<Error(std::stop_token)> task, std::function<void()> then = {});
  void Kill(Error reason = {});
  // True until the first death request.
  bool Alive() const;
  // The stop request, for tasks and for anyone polling it.
  bool Dying() const { return stop_.stop_requested(); }
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Blocks until every task has ended; the recorded reason.
  Error Wait();
  // Whether tasks were started and every one of them has returned.
  bool Ended() const;

 private:
  void finished(Error result);

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable dead_;
  std::stop_source stop_;
  Error reason_;
  bool dying_ = false;
  int running_ = 0;
  bool started_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace fathom
