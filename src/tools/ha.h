// pelor-ha: restarts on this node the desktops of a failed node ("start_ha"), or one desktop
// whose guest crashed ("vm_ha"), through the desktop starter.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ha {

struct Node {
    std::string uuid, ipmi_ip, management_ip, storage_ip;
};

struct Conf {
    bool level_global = false, level_vm = false;
    unsigned refresh_interval = 0, server_timeout_interval = 0;
    bool ipmi_network = false, management_network = false, storage_network = false;
    std::vector<Node> nodes;
};

struct Desktop {
    std::string user, desktop;
    bool is_server = false;
};

// 0, -1 (cannot open), -2 (not JSON), -3 (a field of the wrong type).
int load_conf(const std::string& path, Conf& conf);
// The desktops of the list file; wrong lines are logged and skipped, a missing file is empty.
std::vector<Desktop> load_list(const std::string& path);
// Whether any enabled failure condition finds the node's address reachable.
bool node_online(const Conf& conf, const Node& node, const std::function<bool(const std::string&)>& reachable);
// The desktop starter's argument vector. It waits for the start's outcome ("-w"), so that its
// status tells a placed desktop from one the cluster master could not place.
std::vector<std::string> start_command(const Desktop& d);

// Seconds before the next try of a desktop whose start failed `failures` times (1, 2, ...):
// `first`, doubled at each further failure, at most `longest`.
int retry_wait_seconds(int failures, int first, int longest);
// Whether a starter's exit status ends the tries: 0 (it runs) or a refusal that no later try
// changes (a bad command line; a start refused as such: a caller that may not start it, a
// recycled desktop). An unknown user or desktop is tried again: storage that does not answer
// hides both, and that is when high availability restarts desktops.
bool start_is_final(int status);

int ha_main(int argc, char** argv);

}  // namespace ha
