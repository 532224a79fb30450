// Where the cluster master publishes on the local broker: the status lists of every running
// desktop (and the USB redirection events) go to exchanges the console consumes.
#pragma once

#include <string>

struct _Mavo_Message_Queue_Info {
    bool declared = false;  // the exchange and queue of this record exist on the broker
    bool tls = false;
    std::string host;
    int port = 0;
    std::string vhost;
    std::string user;
    std::string password;  // never logged
    std::string exchange, key;                // first name + ".exchange" / ".key"
    std::string second_exchange, second_key;  // second name + ".exchange" / ".key"

    void init(bool declared_, bool tls_, const std::string& host_, int port_, const std::string& vhost_,
              const std::string& user_, const std::string& password_, const std::string& first,
              const std::string& second)
    {
        declared = declared_;
        tls = tls_;
        host = host_;
        port = port_;
        vhost = vhost_;
        user = user_;
        password = password_;
        exchange = first + ".exchange";
        key = first + ".key";
        second_exchange = second + ".exchange";
        second_key = second + ".key";
    }
};

// Longest status event line, in characters.
constexpr size_t status_line_max = 12798;
