// Helpers of the commands that put one question to the web management console.
#pragma once

#include <string>

#include "mavo/http_client.h"

namespace Util_console {
// One line of standard input without its end; empty when the input has ended.
std::string read_line();
// A user name line, without the default organisation.
std::string read_user();
// A prompt on standard error.
void prompt(const char* text);
// The body on standard output, with "\n" when line_end.
void print(const std::string& body, bool line_end);
// MAVO_CLUSTER_UUID into uuid; -85 with an ERR line when it is unset.
int cluster_uuid(std::string& uuid);
// GET path; a failure is logged as scheme + host + ":" + port + path + " failed".
int get(MAVO::Http::Client& client, const char* scheme, const std::string& host, const std::string& port,
        const std::string& path, std::string& body);
}  // namespace Util_console
