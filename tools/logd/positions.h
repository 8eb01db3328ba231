// Positions: where each durable client of zorvane-logd is in the journal, kept in the journal
// directory (the file `positions`) across restarts of the service.
//
// A position is the number of the next entry the client has not acknowledged (the entry after
// the last one whose deliverLogMessage returned), and the user that first registered the name:
// a durable name belongs to that user (its uid in decimal on POSIX, its SID on Windows, as the
// peer's credentials give it). Which client names are durable is a list of shell patterns
// (--durable).
//
// The file holds one line per name: the name in hex, the user, the next number; it is rewritten
// through positions.tmp (Save, called by the program every fsync interval and at the end), so a
// crash of the service loses at most the acknowledgements since the last Save: those entries
// are delivered again (at least once).
//
// Threading: every member may be called from any thread; one mutex guards the table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loglevel.h"

namespace vyr::tools {

class Positions {
 public:
  struct Position {
    std::string user = "-1";  // "-1": not known
    std::uint64_t next = 0;
  };

  // Reads the file in `dir` (none yet: no positions). A line that cannot be read is passed
  // over, logged.
  Positions(std::filesystem::path dir, std::vector<std::string> patterns, Logger log);

  // Whether `name` matches one of the patterns.
  bool IsDurable(const std::string& name) const;

  std::optional<Position> Find(const std::string& name) const;
  // Sets the position of `name` (made for `user` when new).
  void Set(const std::string& name, const std::string& user, std::uint64_t next);
  // The client of `name` acknowledged the entry `seq`: its position moves past it.
  void Acknowledged(const std::string& name, std::uint64_t seq);

  // Writes the file when something changed since the last Save.
  void Save();

 private:
  const std::filesystem::path dir_;
  const std::vector<std::string> patterns_;
  const Logger log_;
  mutable std::mutex mutex_;
  std::map<std::string, Position> positions_;  // guarded by mutex_
  bool changed_ = false;                       // guarded by mutex_
};

}  // namespace vyr::tools
