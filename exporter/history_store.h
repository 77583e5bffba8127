#ifndef SEATWATCH_EXPORTER_HISTORY_STORE_H_
#define SEATWATCH_EXPORTER_HISTORY_STORE_H_

// The status page's history kept across restarts in one small JSON file:
// each server's state and since when, its last queries, and the failures
// and recoveries. Reports are not kept: they may name users and hosts.

#include <cstddef>
#include <string>

#include <map>

#include "exporter/log_snapshot.h"
#include "exporter/status_history.h"

// The most a history file holds: a save refuses to write more than a
// restart reads back.
constexpr std::size_t kMaxHistoryBytes = 8U << 20;

// Whether a save may write `path`: nothing is there, or an empty file or a
// history file of this user's (of any version or configuration). Anything else, a symbolic
// link, a device, a FIFO, another user's file or one that holds something
// else, is someone's data: false, with why in `why`.
bool history_file_or_none(const std::string& path, std::string& why);

// Writes `history` to `path` whole, by renaming a new file over it, with
// `config` naming the configuration it belongs to, when
// history_file_or_none allows. False, with why in `error`, when it cannot.
// With it, each followed log's place and counts, by licence.
bool save_history(const std::string& path, const StatusHistory& history, const std::string& config,
                  std::string& error, const std::map<std::string, LogSnapshot>& logs = {});

enum class HistoryLoad {
  kLoaded,      // of the licences configured now with the same source
  kMissing,     // no file yet
  kUnreadable,  // it could not be read
  kUnusable,    // read, but not usable: another version, or a value out of range
};

// Reads `path` back into `history`: each licence that `config` (a line
// "NAME\tSOURCE" a licence) names with the same source as the file does,
// with its failures; a licence added, removed or pointed elsewhere since
// loses nothing of the others. Anything but kLoaded, with why in `why`,
// leaves `history` untouched.
// The logs' places and counts go into `logs`, where given: a log's that
// does not read is left out, and its log read anew.
HistoryLoad load_history(const std::string& path, const std::string& config, StatusHistory& history,
                         std::string& why, std::map<std::string, LogSnapshot>* logs = nullptr);

// Moves a file that load_history() found unusable out of the way, to a
// name of its own beside it that no file has (PATH.unusable-SECONDS, and a
// count if need be), so that saving anew loses nothing. The name it took,
// or "" with why in `error`.
std::string set_aside_history(const std::string& path, std::string& error);

#endif  // SEATWATCH_EXPORTER_HISTORY_STORE_H_
