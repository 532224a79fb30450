/*
 * Runs a small relay on the user's side: two local listening sockets, each accepted connection
 * joined to a new connection to the broker. The program's main function reads and checks the
 * options, settles the ticket, opens both sockets and hands them to the relay object, whose loop
 * then runs until a round fails. For each new connection the relay decides by the listening
 * descriptor whether it is USB, passed on bare, or display, announced by a header with the user,
 * desktop, protocol and ticket fixed at start. Both ends belong to the accepting call until they
 * are joined as a pair.
 */
#include "mpc_client.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/mpc.h"
#include "mavo/tcp.h"

static MAVO::Log_func flog("", "");

namespace po = boost::program_options;

namespace {

// The display path always opens the broker on its standard port; only USB follows --mpc_port.
constexpr int broker_display_port = 48622;
// Handed over as the default when neither -w nor the PELOR_MPC_CLIENT_TICKET setting names a
// ticket; the help text quotes it too.
const char* const builtin_ticket = "zqj";

void say(pelor_log_level_t level, const std::string& text)
{
    flog.ss << text;
    flog.log(level);
}

}  // namespace

// Both descriptors must be listening already. The constructor merely wraps them; they are served
// once run() has registered the listeners.
Mpc_client_relay::Mpc_client_relay(const std::string& host, int usb_port, int protocol,
                                   const std::string& protocol_name, const std::string& user,
                                   const std::string& desktop, const std::string& ticket, int display_fd, int usb_fd)
    : MAVO::Tcp_relay(0),
      m_host(host),
      m_usb_port(usb_port),
      m_protocol(protocol),
      m_user(user),
      m_desktop(desktop),
      m_ticket(ticket),
      m_protocol_name(protocol_name),
      m_display_listener(*this, display_fd),
      m_usb_listener(*this, usb_fd)
{
}

int Mpc_client_relay::run()
{
    add_listener(&m_display_listener);
    add_listener(&m_usb_listener);
    // A round with nothing to do is no reason to stop: any result of 0 or more starts the next
    // round, and a negative one is the sole way out.
    while (select_once(500) >= 0) {
    }
    return -1;
}

// Until add_pair succeeds this call owns both descriptors, so every failing path closes what has
// been opened so far. A broker that cannot be reached costs the local client its connection.
int Mpc_client_relay::accept(int fd, bool& /*error*/)
{
    int client = pelor_tcp_accept(fd, nullptr);
    if (client < 0) {
        say(PELOR_LOG_ERR, "pelor_tcp_accept failed");
        return -1;
    }
    int broker;
    // fd is the listening descriptor, and it tells the two kinds of connection apart: whatever did
    // not come in on the USB listener is treated as a display connection.
    if (fd == m_usb_listener.get_fd()) {
        say(PELOR_LOG_INFO, "Accepted a USB connection " + std::to_string(client));
        // m_usb_port is the broker's port from --mpc_port, not the local --usbport. The cast loses
        // nothing, as the main function has limited the value to 1 to 65535.
        broker = pelor_tcp_connect(m_host, uint16_t(m_usb_port));
        if (broker < 0) {
            say(PELOR_LOG_ERR, "failed to connect to mavompcd on " + m_host + ":" + std::to_string(m_usb_port));
            close(client);
            return broker;
        }
        say(PELOR_LOG_INFO, "Will add a pair " + std::to_string(client) + " (usb-server) <--> " +
                                std::to_string(broker) + " (mavompcd)");
    } else {
        say(PELOR_LOG_INFO, "Accepted a " + m_protocol_name + " connection");
        say(PELOR_LOG_INFO, "connecting using MPC v2");
        MAVO::Mpc::Msg header(m_host, broker_display_port);
        header << "protocol: " << m_protocol_name << "\n"
               << "username: " << m_user << "\n"
               << "desktop: " << m_desktop << "\n"
               << "ticket: " << m_ticket << "\n";
        broker = header.connect();
        if (broker < 0) {
            say(PELOR_LOG_ERR, "failed to connect to MPC on " + m_host);
            close(client);
            return -1;
        }
        say(PELOR_LOG_INFO, "Will add a pair " + std::to_string(client) + " (client) <--> " + std::to_string(broker) +
                                " (mavompcd)");
    }
    // After success neither descriptor may be closed here, as the relay is using the pair.
    if (add_pair(client, broker, nullptr, 0) < 0) {
        say(PELOR_LOG_ERR, "add_pair failed");
        close(client);
        close(broker);
        return -1;
    }
    return 0;
}

namespace {

// The initial values are the real defaults: the option library writes a field only when its option
// was given. The help texts repeat them by hand, so a change here needs one there.
struct Options {
    std::string user, desktop, server = "127.0.0.1", ticket, listen = "127.0.0.1";
    int protocol = 2, port = 5555, usbport = 6666, mpc_port = 48622;
};

int usage_error(const std::string& text)
{
    say(PELOR_LOG_ERR, text);
    return PELOR_ERR_USAGE;
}

// Port 0 is refused because binding to it would let the system pick a port that nobody was told.
bool valid_port(int port) { return port > 0 && port < 65536; }

// The ticket: "-" reads it from standard input; without -w the setting, else the built-in one.
bool resolve_ticket(std::string& ticket, bool given)
{
    // An absent -w is told from a given one by `given`, not by an empty string.
    if (!given) {
        ticket = MAVO::env->get_def("PELOR_MPC_CLIENT_TICKET", builtin_ticket);
        return true;
    }
    if (ticket != "-")
        return true;
    // Takes one line and strips a carriage return, so "abc" ended by CR LF yields "abc". End of
    // input and an empty line both count as no ticket.
    if (!std::getline(std::cin, ticket))
        return false;
    if (!ticket.empty() && ticket.back() == '\r')
        ticket.pop_back();
    return !ticket.empty();
}

// A listening socket on the chosen address; 0.0.0.0 is every address.
int listen_on(const std::string& address, int port)
{
    if (address == "0.0.0.0")
        return pelor_tcp_create(port, false, nullptr);
    return pelor_tcp_create(port, false, address.c_str());
}

}  // namespace

int mavompc_client_main(int argc, char** argv)
{
    MAVO::log.start(argv[0], "mavompc-client", PELOR_BUILD_STAMP, false);
    // A write to a peer that has gone then fails with an error instead of ending the process, and
    // with it every other pair.
    signal(SIGPIPE, SIG_IGN);

    Options o;
    po::options_description desc("Supported options");
    desc.add_options()("help", "displays this message")("verbose", "enables verbose logging")(
        "username,u", po::value<std::string>(&o.user), "owner of the desktop")(
        "desktop,c", po::value<std::string>(&o.desktop), "desktop to connect to")(
        "server,s", po::value<std::string>(&o.server), "server to connect to, default: localhost")(
        "ticket,w", po::value<std::string>(&o.ticket),
        (std::string("ticket, default: ") + builtin_ticket + " (\"-\" reads it from standard input)").c_str())(
        "protocol,P", po::value<int>(&o.protocol), "protocol (0=RDP, 1=NX, 2=SPICE), default: SPICE")(
        "port,p", po::value<int>(&o.port), "port to listen on for display connections, default: 5555")(
        "usbport", po::value<int>(&o.usbport), "port to listen on for USB connections, default: 6666")(
        "mpc_port,q", po::value<int>(&o.mpc_port), "port to connect to mavompcd on, default: 48622")(
        "listen,l", po::value<std::string>(&o.listen),
        "address to listen on, default: 127.0.0.1 (0.0.0.0: all addresses)");

    po::variables_map vm;
    try {
        // An empty positional description makes a stray word on the command line an error; without
        // it the parser would let the word pass unnoticed.
        po::positional_options_description none;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(none).run(), vm);
        // The values reach `o` here; until then its fields hold their defaults.
        po::notify(vm);
    } catch (const std::exception& e) {
        return usage_error(std::string(e.what()) + ", see --help");
    }
    if (vm.count("help")) {
        std::ostringstream out;
        out << desc << "\n"
            << "examples:\n"
            << "   to forward SPICE and USB connections for user test1 desktop 9win7 to localhost: \n"
            << "   mavompc-client -P 2 -p 2000 -u test1 -c 9win7 -s 127.0.0.1 -w " << builtin_ticket << " \n";
        fputs(out.str().c_str(), stderr);
        return PELOR_ERR_USAGE;
    }
    if (vm.count("verbose"))
        MAVO::log.set_level(PELOR_LOG_VERBOSE);
    if (o.user.empty())
        return usage_error("username must be specified");
    if (o.desktop.empty())
        return usage_error("desktop must be specified");
    for (int port : {o.port, o.usbport, o.mpc_port})
        if (!valid_port(port))
            return usage_error("port " + std::to_string(port) + " is not between 1 and 65535");
    in_addr parsed{};
    // `parsed` serves the check alone; listen_on gets the text. A host name such as "localhost"
    // fails here.
    if (inet_pton(AF_INET, o.listen.c_str(), &parsed) != 1)
        return usage_error("listen address " + o.listen + " is not an IPv4 address");
    // Comes after the other checks, so standard input is not read for a command line that is
    // refused anyway.
    if (!resolve_ticket(o.ticket, vm.count("ticket") > 0))
        return usage_error("no ticket on standard input");

    const std::string name = MAVO::Mpc::protocol_name(o.protocol);
    const std::string where = o.listen == "0.0.0.0" ? "ANY" : o.listen;
    say(PELOR_LOG_NOTE, "Will proxy " + o.user + ":" + o.desktop + " connections to " + o.server + ":" +
                            std::to_string(o.mpc_port));
    say(PELOR_LOG_NOTE, "Listening for " + name + " on " + where + ":" + std::to_string(o.port) + ", USB on " + where +
                            ":" + std::to_string(o.usbport));

    int display_fd = listen_on(o.listen, o.port);
    if (display_fd < 0)
        return PELOR_ERR_SYSTEM;
    int usb_fd = listen_on(o.listen, o.usbport);
    if (usb_fd < 0) {
        // The first socket has no owner yet, so it is closed by hand when the second cannot be
        // opened.
        close(display_fd);
        return PELOR_ERR_SYSTEM;
    }
    Mpc_client_relay relay(o.server, o.mpc_port, o.protocol, name, o.user, o.desktop, o.ticket, display_fd, usb_fd);
    // run() returns nothing but -1, which a shell sees as exit status 255.
    return relay.run();
}
