// Static network settings of desktops: field splitting and the line reader.
#include "mavo/netcfg.h"

#include <cctype>
#include <cstring>
#include <vector>

char* next_field(char** cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    char* field = *cursor;
    char* comma = strchr(field, ',');
    if (comma) {
        *comma = '\0';
        *cursor = comma + 1;
    } else {
        *cursor = nullptr;
    }
    while (*field == ' ' || *field == '\t')
        ++field;
    if (*field == '"')
        ++field;
    size_t n = strlen(field);
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\t'))
        field[--n] = '\0';
    if (n > 0 && field[n - 1] == '"')
        field[--n] = '\0';
    return field;
}

bool netcfg_parse_line(std::string line, std::string& key, Netcfg_info_t& info)
{
    size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos)
        line.resize(end);
    if (line.size() > netcfg_line_max)
        line.resize(netcfg_line_max);
    // The text may hold a NUL byte: the fields end there, as they would in a C string.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    char* cursor = buf.data();
    std::vector<std::string> fields;
    while (fields.size() < 11) {
        char* f = next_field(&cursor);
        if (!f)
            break;
        fields.emplace_back(f);
    }
    if (fields.empty() || fields[0].empty() || fields[0][0] == '#' || fields.size() < 11)
        return false;
    std::string user = fields[0];
    for (char& c : user)
        c = char(tolower((unsigned char)c));
    key = user + "," + fields[1];
    info = Netcfg_info_t();
    info.ipaddr = fields[2];
    info.netmask = fields[3];
    info.gateway = fields[4];
    info.compname = fields[5];
    info.domain = fields[6];
    info.admin_username = fields[7];
    info.admin_password = fields[8];
    info.dns1 = fields[9];
    info.dns2 = fields[10];
    return true;
}
