// The console side of the Samba account plug-in: the file-sharing password of a desktop user,
// asked of the management console, and the Unix account the Samba session runs as. Nothing
// here knows Samba, so it is tested without a Samba process.
#pragma once

#include <string>

namespace mavo_samba {

// The user name and the password of the console's answer are each kept to this many characters.
constexpr size_t max_field = 255;

// Asks the console for the account `username` ("mavo..." only; any other name, or one shorter
// than four characters, gives -1 without a request). On 0 the outputs hold the answer's first
// two ":"-separated fields and its switch (third field, decimal); an answer of fewer than three
// fields gives empty texts and switch 0. A failure of the console call is returned unchanged.
int select_samba_by_username(const char* username, std::string& o_uname, std::string& o_passwd,
                             int& o_switch);

// Splits a console answer as select_samba_by_username does.
void split_answer(const std::string& answer, std::string& o_uname, std::string& o_passwd,
                  int& o_switch);

// The Unix account every console-approved session runs as: MAVO_SAMBA_UNIX_USER, else the
// service account (PELOR_MC_USER). Empty when neither is set.
std::string unix_user();

// The TLS library's initialisation and its error strings, for the console client.
void mavo_ssl_init();

}  // namespace mavo_samba
