// What /proc/PID/task/TID/status says of each thread of a process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace fathom::testing {

// One thread's status fields by name ("Uid", "CapEff", "Cpus_allowed_list", ...).
using ThreadStatus = std::map<std::string, std::string>;

// Every thread of `pid` by its id; empty once the process is gone.
inline std::map<std::string, ThreadStatus> ThreadsOf(pid_t pid) {
  std::map<std::string, ThreadStatus> threads;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::istringstream in(ReadAll((t.path() / "status").string()));
    ThreadStatus& s = threads[t.path().filename().string()];
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(":\t");
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 2);
      value.erase(value.find_last_not_of(' ') + 1);  // "Groups:\t " when there are none
      s[line.substr(0, colon)] = value;
    }
  }
  return threads;
}

}  // namespace fathom::testing
