// Stand-in for a QMP server on TCP: qmp-standin PORT RECORD [ANSWER...]
// Listens on 127.0.0.1:PORT (writes "RECORD.ready" once it listens), greets one client at a time,
// answers "qmp_capabilities" with a return, and records every other command (split at its
// closing brace; commands may come without a line end) as one line appended to RECORD. The Nth
// such command is answered by the Nth ANSWER: "return", "error" (a GenericError) or "event" (an
// event first, then a return); past the last ANSWER, "return".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void say(int fd, const std::string& text)
{
    (void)!write(fd, text.data(), text.size());
}

void answer(int fd, const std::string& kind)
{
    if (kind == "event")
        say(fd, "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"DEVICE_DELETED\", "
                "\"data\": {\"path\": \"/machine/peripheral/x\"}}\r\n");
    if (kind == "error")
        say(fd, "{\"error\": {\"class\": \"GenericError\", \"desc\": \"failed to find host usb device\"}}\r\n");
    else
        say(fd, "{\"return\": {}}\r\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: qmp-standin PORT RECORD [ANSWER...]\n");
        return 2;
    }
    const std::string record = argv[2];
    const std::vector<std::string> answers(argv + 3, argv + argc);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listener, 1) < 0) {
        std::perror("qmp-standin");
        return 1;
    }
    if (FILE* ready = std::fopen((record + ".ready").c_str(), "w"))
        std::fclose(ready);
    std::size_t served = 0;
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        say(fd, "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 0, \"minor\": 2, \"major\": 7}}, \"capabilities\": []}}\r\n");
        std::string pending;
        int depth = 0;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buffer[i];
                if (pending.empty() && c != '{')
                    continue;
                pending += c;
                depth += c == '{' ? 1 : c == '}' ? -1 : 0;
                if (depth != 0)
                    continue;
                if (pending.find("qmp_capabilities") != std::string::npos) {
                    say(fd, "{\"return\": {}}\r\n");
                } else {
                    if (FILE* out = std::fopen(record.c_str(), "a")) {
                        std::fprintf(out, "%s\n", pending.c_str());
                        std::fclose(out);
                    }
                    answer(fd, served < answers.size() ? answers[served] : "return");
                    ++served;
                }
                pending.clear();
            }
        }
        close(fd);
    }
}
