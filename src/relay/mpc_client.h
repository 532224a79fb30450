// mavompc-client: relays local display connections to the broker behind a version 2 header of a
// fixed user, desktop, protocol and ticket, and local USB connections to the broker unchanged.
#pragma once

#include <string>

#include "tcp_relay.h"

class Mpc_client_relay : public MAVO::Tcp_relay {
public:
    Mpc_client_relay(const std::string& host, int usb_port, int protocol, const std::string& protocol_name,
                     const std::string& user, const std::string& desktop, const std::string& ticket, int display_fd,
                     int usb_fd);

    // Serves the two listeners until a round fails; -1.
    int run();
    int accept(int fd, bool& error);

private:
    std::string m_host;
    int m_usb_port;
    int m_protocol;
    std::string m_user, m_desktop, m_ticket, m_protocol_name;
    MAVO::Relay_listener_ep<Mpc_client_relay> m_display_listener, m_usb_listener;
};

// The program: options, the two listening sockets, the relay. The exit status.
int mavompc_client_main(int argc, char** argv);
