// What a desktop provisioned from a gold image notices of that gold while it runs: a pending
// merge of the gold's layers, and a gold modification time other than the one its marker file
// "updateAndRollback" records (a check-in or a rollback).
#pragma once

#include <string>

namespace Runtime {

// The marker's one line, MAVO_GOLD_MTIME="<mtime>", mode 0644. False when it cannot be opened.
bool createUpdateAndRollbackFile(const std::string& path, const std::string& mtime);
// True while the gold metadata's "merge" is not empty; false (logged) without the metadata.
bool check_gold_merge();
// True when the gold's "mtime" (after its last "-") differs from the marker's, or there was no
// marker, and the marker now records it.
bool check_mavoGold_goldAndUser();
// Where the marker lives: the desktop directory.
std::string update_and_rollback_path();

}  // namespace Runtime
