// Waiting until another thread of the test has gone to sleep in the kernel, for tests that must act
// on a waiter that is really waiting (a cancel that has to wake it, a close that has to end its
// call) rather than on one that has not got there yet.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace orvex::testing {

// The calling thread's id as the kernel knows it.
inline pid_t ThreadID() { return ::gettid(); }

// Whether thread tid of this process is asleep (state S: blocked in a futex, poll or read).
inline bool Asleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The state follows the command name, which is in parentheses and may hold anything.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Polls until thread tid is asleep; false when it was not within limit (a thread that never
// blocks fails the test instead of hanging it).
inline bool WaitUntilAsleep(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Asleep(tid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace orvex::testing
