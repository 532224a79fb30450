// The cluster's high-availability configuration as the node service keeps it ("ha.conf" in
// the service account's shared home; the HA restarter reads the same file).
#pragma once

#include <istream>
#include <string>

struct _HaLevel {
    bool global = false;  // every running desktop is protected
    bool vm = true;       // desktops with their own HA flag are protected
};

struct _HaConf {
    _HaLevel ha_level;
    unsigned refresh_interval = 300;
    unsigned server_timeout_interval = 90;
};

// 0, or -1 the file cannot be read, -2 it is not JSON, -3 a value has the wrong type. A key
// missing from a file that parses reads as false or 0.
int parse_ha_conf(const std::string& path, _HaConf& conf);
// The same from the file's text (-2 or -3, or 0).
int parse_ha_conf(std::istream& in, _HaConf& conf);
void print_ha_conf(const _HaConf& conf);
