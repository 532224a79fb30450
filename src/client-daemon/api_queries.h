// The local API's query words, read apart from the handlers that act on them: any program of
// the device may send any text, so what a request names is decided here, without side effects.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "/desktop-op?<word>,<desktop>": the word's operation (tevo_ops_t; the three launch words all
// give 1) and the desktop's name without "#org-0". False for a word the API does not know.
struct Desktop_op_query {
    const char* word = nullptr;
    int op = 0;
    std::string name;
};
bool parse_desktop_op(const std::string& text, Desktop_op_query& q);

// "/configure?key=value[,key=value...]": the pairs in order, up to the first one without "=";
// `bad` is where that one begins (npos when every pair has its "=").
struct Configure_pair {
    std::string key, value;
};
std::vector<Configure_pair> parse_configure(const std::string& query, size_t& bad);

// "/img-op?<word>[,<target>]": the operation (Mavotevod::img_ops_t, 0 for none) and, for the
// deletes, the target without "#org-0".
int parse_img_op(const std::string& query, std::string& target);

// "/sambainfo?<anything>,<user>[,...]": the user's name; false without one.
bool parse_sambainfo_user(const std::string& query, std::string& user);
