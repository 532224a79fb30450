// What both live-migration protocols share: the answers in brace form, the console event, the
// checks of the candidate listings, and the window in which the cluster master's own order of
// a migration lets the nodes it named take the next steps.
#pragma once

#include <ctime>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "desktop.h"
#include "mavo/map.h"
#include "node.h"

class Cm;
struct User_dt;

namespace migration {

// A migration with no report for this long is taken as dead; an order is honoured this long.
constexpr int64_t stale_seconds = 180;

// {"name":"value" "name":"value"}: one blank between members, no comma, no newline.
void braces(std::ostream& out, std::initializer_list<std::pair<const char*, std::string>> members);

// The leading decimal number of a report's figure; 0 when it does not start with one.
int decimal(const std::string& text);

// "taskid=...|username=...|desktop=...|progress=...|result=...|migrate_source_ip=...|migrate_dest_ip=..."
std::string event_text(const std::string& taskid, const std::string& user, const std::string& desktop, int progress,
                       const std::string& result, const std::string& source_ip, const std::string& dest_ip);

// Completed or failed.
bool is_final(const std::string& result);

// A port as the nodes send it: decimal digits only, 1 to 65535.
bool is_port(const std::string& text);

// Files the console's "session migrate" event and logs it after note.
void file_event(Cm& cm, const std::string& text, const char* note);

// The request's desktop as "<user>:<desktop>".
std::string key_of(const MAVO::Util::Map& request);

// The source's record of the request's desktop, from the node holding it (the source node's
// when holder is null): null, with a warning naming `step`, when the source address names no
// node or the node has no such desktop. *slot gets the source node's slot.
Desktop* source_desktop(Cm& cm, const std::string& source_ip, const std::string& key, Node* holder, const char* step,
                        Slot_t* slot = nullptr);

// The checks an operator's migration order shares in both protocols, once the runner is known:
// the runner is not the destination and holds the desktop. Null, with the failure answered in
// brace form and logged (naming the desktop as `noun`), when one fails.
Desktop* ordered_desktop(Cm& cm, const std::string& key, Slot_t runner, Slot_t dest, const char* dest_word,
                         const char* noun, std::ostream& out);

// The grant of desktop is for step and dest, and was given within the window before now.
bool granted(Desktop& desktop, Desktop::Migrate_grant::Step step, const std::string& dest, time_t now);

}  // namespace migration
