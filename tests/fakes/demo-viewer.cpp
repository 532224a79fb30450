// The demo's viewer: a user's VNC client that reaches a desktop through the connection broker.
// It sends the broker's text header (protocol VNC, user, desktop, ticket), then speaks RFB 3.8
// (security None or VNC authentication), asks for whole frames and saves the last one as PNG.
//
//   demo-viewer -connect HOST:PORT -user U -desktop D -ticket T [-password P] -png FILE
//               [-frames N] [-timeout S]
//     Saves the first frame that is not blank, or after N frames (default 1) the last one, and
//     prints "first frame after <ms> ms (<w>x<h>)". Exits 0, or 1 with a message.
//   demo-viewer -rfb HOST:PORT [-password P] -png FILE [-retry-ms MS] [-frames N] [-timeout S]
//     The same straight to a VNC server (no broker header), as a viewer started by hand. With
//     -retry-ms it connects again whenever the server's greeting has not come within MS
//     milliseconds (a forwarded port accepts before the server behind it listens), until the
//     timeout; the time counts from the first attempt.
//   demo-viewer -listen ADDR:PORT [-netns PATH] -connect HOST:PORT -user U -desktop D
//               (-ticket T | -ticket-command PROGRAM [ARGS...])
//     A relay for ordinary VNC viewers: every connection accepted on ADDR:PORT is carried to the
//     broker behind a fresh header, byte for byte both ways, until either side ends. With
//     -netns the listener stays where it was made and the broker is reached from the network
//     namespace PATH names (a host port into a sandbox). With -ticket-command (the last option:
//     the rest of the line is the command) every connection gets a ticket of its own, the second
//     line the command prints (as mavompc-start prints it): a ticket expires after a while. A
//     third line, when the command prints one before it ends, names the broker (HOST:PORT) that
//     this connection goes to in place of -connect's.
//   demo-viewer -unix SOCKET -png FILE [-compare FILE.png -tolerance PERCENT]
//     The same frame straight from QEMU's own VNC socket (no header, no password); with
//     -compare, exits 3 when more than PERCENT of the pixels differ from FILE.png (a PNG this
//     program wrote, or a binary PPM such as a SPICE client's screenshot) and prints the share
//     that differs.
//   demo-viewer -qmp SOCKET -expect TEXT [-timeout S]
//     Exits 0 once the guest's VGA text screen shows TEXT (read with QMP "pmemsave" of the text
//     buffer at 0xB8000), 1 when the timeout passes first.
//   demo-viewer -qmp SOCKET -migration [-timeout S]
//     Watches the outgoing migration of the QEMU behind SOCKET ("query-migrate" every 50 ms) and
//     prints "migration completed: downtime <ms> ms, total time <ms> ms" as QEMU measured them;
//     exits 1 when it fails, QEMU goes away first or the timeout passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mavo/mpc.h"

namespace {

struct Options {
    std::string connect, listen, user, desktop, ticket, password, png;
    std::string unix_socket, compare, qmp, expect, netns, rfb;
    std::vector<std::string> ticket_command;
    bool migration = false;
    double tolerance = 1.0;
    int retry_ms = 0;
    int frames = 1;
    int timeout = 60;
};

[[noreturn]] void die(const std::string& text)
{
    fprintf(stderr, "demo-viewer: %s\n", text.c_str());
    exit(1);
}

bool split_addr(const std::string& text, std::string& host, int& port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    port = atoi(text.c_str() + colon + 1);
    return !host.empty() && port > 0 && port < 65536;
}

// The broker connection with the header sent.
int open_broker(const Options& o)
{
    std::string host;
    int port = 0;
    if (!split_addr(o.connect, host, port))
        die("bad -connect " + o.connect);
    MAVO::Mpc::Msg msg(host, port);
    msg << "protocol: VNC\nusername: " + o.user + "\ndesktop: " + o.desktop + "\nticket: " + o.ticket + "\n";
    int fd = msg.connect();
    if (fd < 0)
        die("cannot reach the broker at " + o.connect);
    return fd;
}

using Clock = std::chrono::steady_clock;
Clock::time_point g_deadline;

int tcp_connect(const std::string& addr)
{
    std::string host;
    int port = 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (!split_addr(addr, host, port) || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        die("bad -rfb " + addr);
    sa.sin_port = htons(uint16_t(port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A VNC server's connection whose greeting is waiting to be read, tried again every
// o.retry_ms until the deadline (without retries: the first connection, as it is).
int open_rfb(const Options& o)
{
    for (;;) {
        int fd = tcp_connect(o.rfb);
        if (fd >= 0 && o.retry_ms <= 0)
            return fd;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (poll(&p, 1, o.retry_ms) == 1 && recv(fd, &c, 1, MSG_PEEK) == 1)
                return fd;
            close(fd);
        } else {
            usleep(useconds_t(std::max(o.retry_ms, 10)) * 1000);
        }
        if (Clock::now() >= g_deadline)
            die("no VNC server answered at " + o.rfb);
    }
}

// Reads exactly n bytes before the deadline.
std::string recv_n(int fd, size_t n)
{
    std::string out;
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_deadline - Clock::now()).count();
        if (left <= 0)
            die("timed out waiting for the display");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        ssize_t r = read(fd, &out[got], n - got);
        if (r <= 0)
            die("the display connection ended (" + std::to_string(got) + " of " + std::to_string(n) + " bytes)");
        got += size_t(r);
    }
    return out;
}

void send_all(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t w = write(fd, data.data() + sent, data.size() - sent);
        if (w <= 0)
            die("cannot write to the display connection");
        sent += size_t(w);
    }
}

uint32_t be32(const std::string& s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}
uint16_t be16(const std::string& s, size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }
void put32(std::string& s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((v >> shift) & 0xff);
}
void put16(std::string& s, uint16_t v)
{
    s += char(v >> 8);
    s += char(v & 0xff);
}

// VNC authentication: the challenge enciphered with DES under the password (8 bytes, zero
// padded), each key byte's bits in reverse order, as RFB defines it.
std::string vnc_response(const std::string& challenge, const std::string& password)
{
    unsigned char key[8] = {0};
    for (size_t i = 0; i < 8 && i < password.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(password[i]), r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1u << bit))
                r |= static_cast<unsigned char>(0x80u >> bit);
        key[i] = r;
    }
    // DES lives in OpenSSL 3's legacy provider.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    if (!des)
        die("DES is not available (OpenSSL legacy provider missing)");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char out[32];
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, des, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(challenge.data()), 16);
    EVP_EncryptFinal_ex(ctx, out + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    return std::string(reinterpret_cast<char*>(out), 16);
}

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};

// RFB 3.8 up to ServerInit; sets a 32-bit true-colour format and raw encoding.
Frame handshake(int fd, const std::string& password)
{
    std::string version = recv_n(fd, 12);
    if (version.compare(0, 4, "RFB ") != 0)
        die("not an RFB server: \"" + version + "\"");
    send_all(fd, "RFB 003.008\n");
    std::string count = recv_n(fd, 1);
    if (count[0] == 0) {
        std::string reason = recv_n(fd, be32(recv_n(fd, 4), 0));
        die("the server refused: " + reason);
    }
    std::string types = recv_n(fd, uint8_t(count[0]));
    if (types.find('\x01') != std::string::npos) {
        send_all(fd, std::string(1, '\x01'));
    } else if (types.find('\x02') != std::string::npos) {
        send_all(fd, std::string(1, '\x02'));
        send_all(fd, vnc_response(recv_n(fd, 16), password));
    } else {
        die("no security type this viewer speaks");
    }
    if (be32(recv_n(fd, 4), 0) != 0)
        die("VNC authentication failed (wrong password?)");
    send_all(fd, std::string(1, '\x01'));  // shared session
    std::string init = recv_n(fd, 24);
    recv_n(fd, be32(init, 20));  // the desktop's name
    Frame f;
    f.width = be16(init, 0);
    f.height = be16(init, 2);
    f.rgb.assign(size_t(f.width) * size_t(f.height) * 3, 0);
    // SetPixelFormat: 32 bits, depth 24, little endian, true colour, 8 bits each at 16, 8, 0.
    std::string fmt = {0, 0, 0, 0, 32, 24, 0, 1, 0, char(255), 0, char(255), 0, char(255), 16, 8, 0, 0, 0, 0};
    send_all(fd, fmt);
    std::string enc = {2, 0};
    put16(enc, 1);
    put32(enc, 0);  // raw
    send_all(fd, enc);
    return f;
}

// One whole-frame update, applied to f.
void read_update(int fd, Frame& f)
{
    std::string req = {3, 0};
    put16(req, 0);
    put16(req, 0);
    put16(req, uint16_t(f.width));
    put16(req, uint16_t(f.height));
    send_all(fd, req);
    for (;;) {
        std::string type = recv_n(fd, 1);
        if (type[0] == 0)
            break;
        if (type[0] == 2)  // bell
            continue;
        if (type[0] == 3) {  // server cut text
            std::string h = recv_n(fd, 7);
            recv_n(fd, be32(h, 3));
            continue;
        }
        if (type[0] == 1) {  // colour map entries
            std::string h = recv_n(fd, 5);
            recv_n(fd, size_t(be16(h, 3)) * 6);
            continue;
        }
        die("unexpected server message " + std::to_string(int(uint8_t(type[0]))));
    }
    std::string h = recv_n(fd, 3);
    int rects = be16(h, 1);
    for (int r = 0; r < rects; ++r) {
        std::string rh = recv_n(fd, 12);
        int x = be16(rh, 0), y = be16(rh, 2), w = be16(rh, 4), hgt = be16(rh, 6);
        int32_t encoding = int32_t(be32(rh, 8));
        if (encoding == -223) {  // DesktopSize
            f.width = w;
            f.height = hgt;
            f.rgb.assign(size_t(w) * size_t(hgt) * 3, 0);
            continue;
        }
        if (encoding != 0)
            die("unexpected encoding " + std::to_string(encoding));
        std::string px = recv_n(fd, size_t(w) * size_t(hgt) * 4);
        for (int row = 0; row < hgt; ++row)
            for (int col = 0; col < w; ++col) {
                if (x + col >= f.width || y + row >= f.height)
                    continue;
                const char* p = &px[(size_t(row) * size_t(w) + size_t(col)) * 4];
                uint8_t* q = &f.rgb[(size_t(y + row) * size_t(f.width) + size_t(x + col)) * 3];
                q[0] = uint8_t(p[2]);
                q[1] = uint8_t(p[1]);
                q[2] = uint8_t(p[0]);
            }
    }
}

bool blank(const Frame& f)
{
    for (uint8_t b : f.rgb)
        if (b != 0)
            return false;
    return true;
}

// ---- PNG without a library: stored (uncompressed) deflate blocks.
uint32_t crc32(const std::string& data)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        made = true;
    }
    uint32_t c = 0xffffffffu;
    for (unsigned char ch : data)
        c = table[(c ^ ch) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void chunk(std::string& png, const char* type, const std::string& data)
{
    put32(png, uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, crc32(body));
}

void write_png(const Frame& f, const std::string& path)
{
    std::string raw;
    raw.reserve(size_t(f.height) * (size_t(f.width) * 3 + 1));
    for (int y = 0; y < f.height; ++y) {
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char*>(&f.rgb[size_t(y) * size_t(f.width) * 3]), size_t(f.width) * 3);
    }
    std::string z = {0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (unsigned char ch : raw) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        size_t len = std::min<size_t>(65535, raw.size() - at);
        z += char(at + len >= raw.size() ? 1 : 0);
        z += char(len & 0xff);
        z += char(len >> 8);
        z += char(~len & 0xff);
        z += char((~len >> 8) & 0xff);
        z.append(raw, at, len);
        if (raw.empty())
            break;
    }
    put32(z, (b << 16) | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, uint32_t(f.width));
    put32(ihdr, uint32_t(f.height));
    ihdr += std::string{8, 2, 0, 0, 0};  // 8-bit RGB
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    std::ofstream out(path, std::ios::binary);
    out << png;
    if (!out.flush())
        die("cannot write " + path);
}

int screenshot(const Options& o)
{
    auto t0 = Clock::now();
    g_deadline = t0 + std::chrono::seconds(o.timeout);
    int fd = o.rfb.empty() ? open_broker(o) : open_rfb(o);
    Frame f = handshake(fd, o.password);
    long first_ms = -1;
    for (int n = 0; n < o.frames || blank(f);) {
        read_update(fd, f);
        if (first_ms < 0)
            first_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        if (!blank(f))
            ++n;
        else
            usleep(200000);
    }
    write_png(f, o.png);
    printf("first frame after %ld ms (%dx%d)\n", first_ms, f.width, f.height);
    close(fd);
    return 0;
}

void relay_pair(int a, int b)
{
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t r = read(p[i].fd, buf, sizeof(buf));
            if (r <= 0)
                return;
            const char* at = buf;
            while (r > 0) {
                ssize_t w = write(p[1 - i].fd, at, size_t(r));
                if (w <= 0)
                    return;
                at += w;
                r -= w;
            }
        }
    }
}

// The second line of the command's output, and its third as the broker when it prints one
// before its output ends; the command is left to finish on its own.
std::string fresh_ticket(const std::vector<std::string>& command, std::string& broker)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        die("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (const std::string& w : command)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0)
        die("cannot run the ticket command");
    std::string text;
    char buf[256];
    ssize_t r;
    while (std::count(text.begin(), text.end(), '\n') < 3 && (r = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(r));
    close(out[0]);
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos)
        die("the ticket command printed no ticket");
    size_t third = text.find('\n', second + 1);
    if (third != std::string::npos && third > second + 1)
        broker = text.substr(second + 1, third - second - 1);
    return text.substr(first + 1, second - first - 1);
}

int relay(const Options& o)
{
    std::string host;
    int port = 0;
    if (!split_addr(o.listen, host, port))
        die("bad -listen " + o.listen);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 || bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(ls, 16) != 0)
        die("cannot listen on " + o.listen);
    if (!o.netns.empty()) {
        int ns = open(o.netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
            die("cannot enter the network namespace " + o.netns);
        close(ns);
    }
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        if (fork() == 0) {
            // A connection ends with the relay: nothing of it outlives the demo that started it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1)
                _exit(0);
            close(ls);
            Options mine = o;
            if (!o.ticket_command.empty()) {
                std::string broker;
                mine.ticket = fresh_ticket(o.ticket_command, broker);
                if (!broker.empty())
                    mine.connect = broker;
            }
            int b = open_broker(mine);
            relay_pair(c, b);
            _exit(0);
        }
        close(c);
    }
}

int unix_connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path))
        die("socket path too long: " + path);
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Reads back a PNG that write_png made (stored deflate, filter none).
bool read_png(const std::string& path, Frame& f)
{
    std::ifstream in(path, std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (png.size() < 33 || png.compare(1, 3, "PNG") != 0)
        return false;
    f.width = int(be32(png, 16));
    f.height = int(be32(png, 20));
    std::string z;
    for (size_t at = 8; at + 8 <= png.size();) {
        uint32_t len = be32(png, at);
        if (png.compare(at + 4, 4, "IDAT") == 0)
            z.append(png, at + 8, len);
        at += 12 + len;
    }
    std::string raw;
    for (size_t at = 2; at + 5 <= z.size();) {
        bool last = z[at] & 1;
        size_t len = uint8_t(z[at + 1]) | (size_t(uint8_t(z[at + 2])) << 8);
        raw.append(z, at + 5, len);
        at += 5 + len;
        if (last)
            break;
    }
    const size_t row = size_t(f.width) * 3 + 1;
    if (raw.size() != row * size_t(f.height))
        return false;
    f.rgb.resize(size_t(f.width) * size_t(f.height) * 3);
    for (int y = 0; y < f.height; ++y)
        memcpy(&f.rgb[size_t(y) * (row - 1)], &raw[size_t(y) * row + 1], row - 1);
    return true;
}

// Reads a binary PPM (P6, 8 bits a channel), as a SPICE client's screenshot is saved.
bool read_ppm(const std::string& path, Frame& f)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    if (!(in >> magic >> f.width >> f.height >> max) || magic != "P6" || max != 255 || f.width <= 0 || f.height <= 0)
        return false;
    in.get();  // the one blank after the header
    f.rgb.resize(size_t(f.width) * size_t(f.height) * 3);
    return bool(in.read(reinterpret_cast<char*>(f.rgb.data()), std::streamsize(f.rgb.size())));
}

int direct(const Options& o)
{
    g_deadline = Clock::now() + std::chrono::seconds(o.timeout);
    int fd = unix_connect(o.unix_socket);
    if (fd < 0)
        die("cannot connect to " + o.unix_socket);
    Frame f = handshake(fd, "");
    read_update(fd, f);
    close(fd);
    write_png(f, o.png);
    if (o.compare.empty())
        return 0;
    Frame ref;
    if (!read_png(o.compare, ref) && !read_ppm(o.compare, ref))
        die("cannot read " + o.compare);
    if (ref.width != f.width || ref.height != f.height) {
        printf("sizes differ: %dx%d against %dx%d\n", f.width, f.height, ref.width, ref.height);
        return 3;
    }
    size_t differ = 0, pixels = size_t(f.width) * size_t(f.height);
    for (size_t i = 0; i < pixels; ++i)
        if (memcmp(&f.rgb[i * 3], &ref.rgb[i * 3], 3) != 0)
            ++differ;
    double share = pixels ? 100.0 * double(differ) / double(pixels) : 0;
    printf("%.3f %% of %zu pixels differ\n", share, pixels);
    return share <= o.tolerance ? 0 : 3;
}

// One QMP command; its reply line (events before it are skipped).
std::string qmp_command(int fd, const std::string& json)
{
    send_all(fd, json + "\n");
    std::string line;
    for (;;) {
        char c = recv_n(fd, 1)[0];
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos)
            return line;
        line.clear();
    }
}

bool screen_shows(const std::string& socket, const std::string& text)
{
    int fd = unix_connect(socket);
    if (fd < 0)
        return false;
    // QEMU writes the dump under its own account (the service account's): a directory of our
    // own that it may write into, not a file in the sticky /tmp.
    char dir[] = "/tmp/demo-viewer-XXXXXX";
    if (!mkdtemp(dir)) {
        close(fd);
        return false;
    }
    chmod(dir, 0777);
    const std::string dump = std::string(dir) + "/text";
    // The greeting, then the capabilities handshake.
    std::string greeting;
    while (greeting.empty() || greeting.back() != '\n')
        greeting += recv_n(fd, 1);
    qmp_command(fd, "{\"execute\":\"qmp_capabilities\"}");
    std::string reply = qmp_command(fd, std::string("{\"execute\":\"pmemsave\",\"arguments\":{\"val\":753664,") +
                                            "\"size\":32768,\"filename\":\"" + dump + "\"}}");
    close(fd);
    std::string chars;
    if (reply.find("\"return\"") != std::string::npos) {
        std::ifstream in(dump, std::ios::binary);
        std::string mem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t i = 0; i < mem.size(); i += 2)
            chars += mem[i];
    }
    unlink(dump.c_str());
    rmdir(dir);
    return chars.find(text) != std::string::npos;
}

// A number member of a QMP reply line, -1 when absent.
long long json_number(const std::string& line, const std::string& name)
{
    size_t at = line.find("\"" + name + "\"");
    if (at == std::string::npos)
        return -1;
    at = line.find(':', at);
    return at == std::string::npos ? -1 : atoll(line.c_str() + at + 1);
}

int watch_migration(const Options& o)
{
    g_deadline = Clock::now() + std::chrono::seconds(o.timeout);
    int fd = unix_connect(o.qmp);
    if (fd < 0)
        die("cannot reach " + o.qmp);
    std::string greeting;
    while (greeting.empty() || greeting.back() != '\n')
        greeting += recv_n(fd, 1);
    qmp_command(fd, "{\"execute\":\"qmp_capabilities\"}");
    for (;;) {
        // recv_n ends the program when QEMU goes away or the deadline passes.
        std::string reply = qmp_command(fd, "{\"execute\":\"query-migrate\"}");
        if (reply.find("\"completed\"") != std::string::npos) {
            printf("migration completed: downtime %lld ms, total time %lld ms\n", json_number(reply, "downtime"),
                   json_number(reply, "total-time"));
            return 0;
        }
        if (reply.find("\"failed\"") != std::string::npos || reply.find("\"cancelled\"") != std::string::npos)
            die("the migration failed: " + reply);
        usleep(50000);
    }
}

int expect_text(const Options& o)
{
    g_deadline = Clock::now() + std::chrono::seconds(o.timeout);
    while (Clock::now() < g_deadline) {
        if (screen_shows(o.qmp, o.expect))
            return 0;
        usleep(500000);
    }
    fprintf(stderr, "demo-viewer: \"%s\" did not show within %d s\n", o.expect.c_str(), o.timeout);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die("missing value of " + a);
            return argv[++i];
        };
        if (a == "-connect") o.connect = value();
        else if (a == "-listen") o.listen = value();
        else if (a == "-user") o.user = value();
        else if (a == "-desktop") o.desktop = value();
        else if (a == "-ticket") o.ticket = value();
        else if (a == "-password") o.password = value();
        else if (a == "-png") o.png = value();
        else if (a == "-frames") o.frames = atoi(value().c_str());
        else if (a == "-timeout") o.timeout = atoi(value().c_str());
        else if (a == "-unix") o.unix_socket = value();
        else if (a == "-netns") o.netns = value();
        else if (a == "-compare") o.compare = value();
        else if (a == "-tolerance") o.tolerance = atof(value().c_str());
        else if (a == "-qmp") o.qmp = value();
        else if (a == "-expect") o.expect = value();
        else if (a == "-rfb") o.rfb = value();
        else if (a == "-retry-ms") o.retry_ms = atoi(value().c_str());
        else if (a == "-migration") o.migration = true;
        else if (a == "-ticket-command") {
            o.ticket_command.assign(argv + i + 1, argv + argc);
            if (o.ticket_command.empty())
                die("missing value of " + a);
            break;
        }
        else die("unknown option " + a);
    }
    if (!o.qmp.empty())
        return o.migration ? watch_migration(o) : expect_text(o);
    if (!o.unix_socket.empty()) {
        if (o.png.empty())
            die("-png is required");
        return direct(o);
    }
    if (!o.rfb.empty()) {
        if (o.png.empty())
            die("-png is required");
        return screenshot(o);
    }
    if (o.connect.empty() || o.user.empty() || o.desktop.empty())
        die("-connect, -user and -desktop are required");
    if (!o.listen.empty())
        return relay(o);
    if (o.png.empty())
        die("-png is required");
    return screenshot(o);
}
