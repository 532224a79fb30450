// Stand-in for the peer-to-peer distributor's command socket, written from the client-device
// daemon's side of it: the node-service frame keyed by the socket's path, one request and one
// reply per connection.
//
//   fake-p2pclient [-socket PATH] [-dir DIR]
//     -socket PATH   default /var/lib/mavo/p2pclient-socket (a stale file there is replaced)
//     -dir DIR       default /var/lib/mavo/fake/p2p:
//       DIR/NNNNNN-q<type>.txt   every request received, unscrambled, in arrival order
//       DIR/<type>.reply         the reply body to a request of that query type (default
//                                "result:success\n"; an unknown type without a file gets
//                                "result:failed\nreason:not find\n")
//       DIR/<type>.mode          how to answer instead: "short-header" (20 bytes of a header,
//                                then close), "short-body" (a header announcing the reply and
//                                half of it), "close" (close without a byte), "silent" (read
//                                the request and send nothing until the client goes)
// Runs until SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "mavo/unix.h"

namespace {

std::string read_text(const std::string& path, bool& found)
{
    std::ifstream in(path);
    found = bool(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void serve(int fd, pelorprod_key_t key, const std::string& dir, int& count)
{
    std::string body;
    if (MAVO::Svc::recv_msg(fd, key, body, 10000) != 0)
        return;
    MAVO::Util::Map req;
    req.parse(body);
    // "querytype:2" has no blank after the colon: take the number by hand.
    std::string type;
    size_t at = body.find("querytype:");
    if (at != std::string::npos)
        type = body.substr(at + 10, body.find('\n', at) - at - 10);
    char name[32];
    snprintf(name, sizeof name, "%06d", ++count);
    std::ofstream(dir + "/" + name + "-q" + type + ".txt") << body;

    bool found = false;
    std::string mode = read_text(dir + "/" + type + ".mode", found);
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' '))
        mode.pop_back();
    std::string reply = read_text(dir + "/" + type + ".reply", found);
    if (!found) {
        static const char* known[] = {"0", "2", "3", "4", "8", "9", "10"};
        bool is_known = false;
        for (const char* k : known)
            is_known = is_known || type == k;
        reply = is_known ? "result:success\n" : "result:failed\nreason:not find\n";
    }
    if (mode == "close")
        return;
    if (mode == "silent") {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        return;
    }
    MAVO::Svc::Msg_header header(key, reply.size());
    std::string frame(reinterpret_cast<const char*>(&header), sizeof header);
    std::string scrambled = reply;
    MAVO::Svc::encrypt(key, scrambled.data(), scrambled.size());
    frame += scrambled;
    size_t n = frame.size();
    if (mode == "short-header")
        n = 20;
    else if (mode == "short-body")
        n = sizeof header + reply.size() / 2;
    ssize_t w = write(fd, frame.data(), n);
    (void)w;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socket = "/var/lib/mavo/p2pclient-socket";
    std::string dir = "/var/lib/mavo/fake/p2p";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "-socket")
            socket = argv[i + 1];
        else if (a == "-dir")
            dir = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir(dir.c_str(), 0755);
    unlink(socket.c_str());
    int listener = pelor_unix_create(socket);
    if (listener < 0) {
        perror("fake-p2pclient: listen");
        return 1;
    }
    const pelorprod_key_t key = MAVO::Svc::make_key(socket);
    int count = 0;
    for (;;) {
        int fd = pelor_unix_accept(listener);
        if (fd < 0)
            continue;
        serve(fd, key, dir, count);
        close(fd);
    }
}
