// Static network settings of desktops: the record of one desktop's addresses, names and domain
// account, and the reader of the comma-separated file that holds them (one line a user and
// desktop), shared by the node service and the client-device daemon.
#pragma once

#include <string>

// One desktop's network settings. Every value is text as written in the file.
struct Netcfg_info_t {
    std::string ipaddr;
    std::string netmask;
    std::string gateway;
    std::string dns1;
    std::string dns2;
    std::string macaddr;
    std::string compname;
    std::string domain;
    std::string admin_username;
    std::string admin_password;
};

// Takes the next comma-separated field at *cursor: the comma becomes a terminator and *cursor
// moves past it (null after the last field). The field is returned without its leading and
// trailing blanks and tabs and then without one leading and one trailing double quote; null
// when *cursor is null (no field left).
char* next_field(char** cursor);

// Longest line of the settings file that is read; the rest of a longer line is ignored.
constexpr size_t netcfg_line_max = 2047;

// Reads one line of the settings file (its line end, CR or LF, may still be on it; the text is
// cut there). Fields: user, desktop, IPv4 address, netmask, gateway, computer name, domain,
// administrator user, administrator password, first and second DNS server; more are ignored.
// True with `key` (the lower-cased user, "," and the desktop) and `info` (macaddr empty) when
// the line holds an entry; false for a line with fewer than eleven fields or whose first field
// is empty or begins with "#".
bool netcfg_parse_line(std::string line, std::string& key, Netcfg_info_t& info);
