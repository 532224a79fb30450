// mavo-mc-runas: one administrative command from a fixed allow-list, run as root, the service
// account or an organisation user, or forwarded to the cluster master (isolated gateway) or
// to a branch cluster.
#pragma once

#include <string>
#include <vector>

namespace runas {

struct Command {
    const char* name;
    bool root_allowed;
    bool as_named_user;
};

// The allow-list row of exactly `name`, or null.
const Command* find_command(const std::string& name);

// Where the program of `command` lives: "/usr/sbin/", "/usr/bin/", or the product's.
std::string program_path(const std::string& command);

// True for the commands whose standard input travels with a forwarded request.
bool cmd_reads_input(const std::vector<std::string>& words);

// The "Invoked as:" text: each word after a blank, quoted when it holds one, secrets masked,
// cut with "..." past 4096 characters.
std::string invoked_as(int argc, char** argv);

// The text of the "exec" request for words (command first) and the bytes of its input.
std::string exec_request(const std::vector<std::string>& words, const std::string& input);
// The text of the "run_on_branch" request.
std::string branch_request(const std::string& cluster, const std::string& user, const std::string& op_id,
                           const std::vector<std::string>& words);

int runas_main(int argc, char** argv);

}  // namespace runas
