/*
 * Drives a QEMU test guest from outside: prepares its disk images, types on its keyboard, and
 * reads its screen as text or pixels. A Qmp object owns one socket, keeps unread bytes in input_
 * and events in events_; screen_text and type_line go through its execute(). vnc_grab needs no Qmp
 * and opens a new RFB connection for each picture. Helper programs go through run(), which throws
 * when they fail, while the socket side reports failure by an empty string, false or nullopt.
 */
#include "qemu_guest.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "mavo/sys.h"
#include "mavo/unix.h"
#include "sandbox.h"

namespace pelor_test::guest {
namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with standard output into a pipe; the output, or throws with what went wrong.
std::string run(std::vector<std::string> argv)
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const int fds[3] = {-1, out[1], 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, args[0], args.data(), fds, 3, nullptr);
    ::close(out[1]);
    // The write end is closed by now, or this read would never reach end of file. Output is
    // drained before waitpid, since a child facing a full pipe would block and never exit.
    const std::string text = pelor_test::read_to_end(out[0]);
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    return text;
}

std::string script_path()
{
    return std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-guest.sh";
}

std::string cache_dir()
{
    return std::string(PELOR_TEST_BINARY_DIR) + "/test-guest";
}

// Quotes and escapes the text, so that a quote or backslash in a path or command cannot end the
// JSON string it is put in.
std::string json_string(const std::string& text)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, Json::Value(text));
}

bool parse(const std::string& line, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(line.data(), line.data() + line.size(), &out, &errors) && out.isObject();
}

// The keys of a US keyboard for a character: QEMU key code names, shift first when needed.
std::optional<std::vector<std::string>> keys_for(char c)
{
    static const std::map<char, std::string> plain = {
        {' ', "spc"},     {'-', "minus"},         {'=', "equal"},         {'.', "dot"},
        {'/', "slash"},   {',', "comma"},         {';', "semicolon"},     {'\'', "apostrophe"},
        {'\\', "backslash"}, {'[', "bracket_left"}, {']', "bracket_right"}, {'`', "grave_accent"},
        {'\n', "ret"},    {'\t', "tab"}};
    static const std::map<char, std::string> shifted = {
        {'!', "1"},     {'@', "2"},          {'#', "3"},     {'$', "4"},         {'%', "5"},
        {'^', "6"},     {'&', "7"},          {'*', "8"},     {'(', "9"},         {')', "0"},
        {'_', "minus"}, {'+', "equal"},      {':', "semicolon"}, {'"', "apostrophe"}, {'|', "backslash"},
        {'<', "comma"}, {'>', "dot"},        {'?', "slash"}, {'{', "bracket_left"}, {'}', "bracket_right"},
        {'~', "grave_accent"}};
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return std::vector<std::string>{std::string(1, c)};
    // 'A' becomes shift and a, just as '!' becomes shift and 1 further down.
    if (c >= 'A' && c <= 'Z')
        return std::vector<std::string>{"shift", std::string(1, static_cast<char>(c - 'A' + 'a'))};
    if (auto it = plain.find(c); it != plain.end())
        return std::vector<std::string>{it->second};
    if (auto it = shifted.find(c); it != shifted.end())
        return std::vector<std::string>{"shift", it->second};
    return std::nullopt;
}

// Fills buf completely, or returns false on a passed deadline, end of file or a read error; bytes
// taken before that are gone from the stream. A size of 0 succeeds at once, as an empty desktop
// name needs.
bool read_exact(int fd, void* buf, size_t size, Clock::time_point deadline)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd pfd = {fd, POLLIN, 0};
        // Waits at most a second a round, which also keeps the cast to int in range; a timeout or
        // interrupted poll leads back to the deadline test.
        if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0)
            continue;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= n;
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t size)
{
    return pelor_unix_send(fd, buf, size) == static_cast<ssize_t>(size);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each high byte is widened before its shift: as a promoted int, 0x80 or more shifted by 24 would
// reach the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

std::string image_dir()
{
    const std::string dir = cache_dir();
    if (!pelor_test::try_read_file(dir + "/KEY"))
        throw std::runtime_error("no test guest in " + dir + ": run ctest (fixture pelor_test_guest) or " +
                                 script_path() + " " + dir);
    return dir;
}

std::string variant_dir(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<std::string> argv = {"/bin/bash", script_path()};
    for (const auto& [host, guest] : files) {
        argv.push_back("--add");
        argv.push_back(host + ":" + guest);
    }
    argv.push_back(cache_dir());
    std::string out = run(argv);
    // The script's output is taken as the directory name, so its line end must go before a file
    // name is appended.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The new image holds only changed blocks and reads the rest from GUEST.IMG, which must stay in
// place and unchanged while the overlay is in use.
void make_overlay(const std::string& path, const std::string& dir)
{
    run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", dir + "/GUEST.IMG", path});
}

std::string test_qmp_path(const std::string& run_dir)
{
    return run_dir + "/qemu-standin/qmp-test.socket";
}

Qmp::Qmp(const std::string& path, std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    // Tries again every 50 ms. The first call's result is only tested; the second's is kept as the
    // descriptor, and the loop ends even if that call fails.
    while (Clock::now() < until) {
        if (pelor_unix_connect(path, true) == 0) {
            fd_ = pelor_unix_connect(path, false);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd_ < 0)
        return;
    const std::string greeting = read_line(Clock::now() + std::chrono::seconds(30));
    // QMP takes no other command before qmp_capabilities has succeeded. On failure fd_ returns to
    // -1, so execute() gives an empty string and the destructor does not close again.
    if (greeting.find("\"QMP\"") == std::string::npos || execute("qmp_capabilities").find("\"return\"") == std::string::npos) {
        ::close(fd_);
        fd_ = -1;
    }
}

Qmp::~Qmp()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Returns the next line without its newline, or an empty string on timeout or a closed socket.
// Input past the newline stays in input_, as one receive can bring several lines.
std::string Qmp::read_line(Clock::time_point deadline)
{
    while (true) {
        const size_t nl = input_.find('\n');
        if (nl != std::string::npos) {
            std::string line = input_.substr(0, nl);
            input_.erase(0, nl + 1);
            return line;
        }
        char buf[4096];
        // Waits for one byte under the deadline, then takes what else has arrived without
        // blocking; insisting on a full buffer would stall on a short line.
        if (!read_exact(fd_, buf, 1, deadline))
            return "";
        input_ += buf[0];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            input_.append(buf, n);
    }
}

// Returns the raw reply line, which may be an error, so callers look for "return" in it.
// arguments_json goes in unchanged and must be valid JSON. No id is sent: replies are matched by
// order alone, so one command at a time.
std::string Qmp::execute(const std::string& command, const std::string& arguments_json)
{
    if (fd_ < 0)
        return "";
    std::string text = "{\"execute\":" + json_string(command);
    if (!arguments_json.empty())
        text += ",\"arguments\":" + arguments_json;
    text += "}\n";
    if (!write_all(fd_, text.data(), text.size()))
        return "";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
        const std::string line = read_line(deadline);
        if (line.empty())
            return "";
        Json::Value v;
        if (!parse(line, v))
            continue;
        // Events can arrive between a command and its reply; they are stored, not taken for the
        // answer.
        if (v.isMember("event")) {
            events_.push_back(line);
            continue;
        }
        if (v.isMember("return") || v.isMember("error"))
            return line;
    }
}

std::string Qmp::hmp(const std::string& command_line)
{
    Json::Value v;
    if (!parse(execute("human-monitor-command", "{\"command-line\":" + json_string(command_line) + "}"), v))
        return "";
    return v["return"].isString() ? v["return"].asString() : "";
}

std::string screen_text(Qmp& qmp)
{
    char path[] = "/tmp/pelor-guest-screen.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return "";
    ::close(fd);
    std::string text;
    const std::string reply =
        qmp.execute("pmemsave", "{\"val\":753664,\"size\":32768,\"filename\":" + json_string(path) + "}");
    if (reply.find("\"return\"") != std::string::npos) {
        const std::string memory = pelor_test::try_read_file(path).value_or("");
        // A row is 160 bytes, 80 cells of two, and the first byte of each is kept. 32768 bytes
        // make 204 full rows and one of 128 bytes, or 64 characters, which std::min bounds.
        for (size_t row = 0; row * 160 < memory.size(); ++row) {
            std::string line;
            for (size_t i = row * 160; i < std::min(memory.size(), row * 160 + 160); i += 2)
                line += memory[i] == '\0' ? ' ' : memory[i];
            // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
            // line is erased.
            line.erase(line.find_last_not_of(' ') + 1);
            text += line + "\n";
        }
    }
    ::unlink(path);
    return text;
}

bool wait_for_screen(Qmp& qmp, const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout)
{
    return pelor_test::wait_until([&] { return pred(screen_text(qmp)); }, timeout, std::chrono::milliseconds(100));
}

bool wait_for_prompt(Qmp& qmp, std::chrono::milliseconds timeout)
{
    // A prompt still on screen from earlier matches too, so this alone does not show that a later
    // command has ended.
    return wait_for_screen(qmp, [](const std::string& s) { return s.find("pelor-guest:") != std::string::npos; },
                           timeout);
}

bool type_line(Qmp& qmp, const std::string& text)
{
    // The added newline is typed as ret. A character without a key stops the typing with the
    // earlier ones already sent.
    for (char c : text + "\n") {
        const auto keys = keys_for(c);
        if (!keys)
            return false;
        std::string list;
        for (const std::string& k : *keys)
            list += std::string(list.empty() ? "" : ",") + "{\"type\":\"qcode\",\"data\":\"" + k + "\"}";
        if (qmp.execute("send-key", "{\"keys\":[" + list + "],\"hold-time\":20}").find("\"return\"") ==
            std::string::npos)
            return false;
    }
    return true;
}

// Here 'A' goes out as "sendkey shift-a 20". No answer is read, so true means only that the bytes
// were written, not that the guest took them.
bool type_line_hmp(int monitor_fd, const std::string& text)
{
    for (char c : text + "\n") {
        const auto keys = keys_for(c);
        if (!keys)
            return false;
        std::string line = "sendkey ";
        for (size_t i = 0; i < keys->size(); ++i)
            line += (i ? "-" : "") + (*keys)[i];
        line += " 20\n";
        if (!write_all(monitor_fd, line.data(), line.size()))
            return false;
    }
    return true;
}

bool Frame::save_ppm(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    return static_cast<bool>(out);
}

bool Frame::save_png(const std::string& path) const
{
    const std::string ppm = path + ".ppm";
    if (!save_ppm(ppm))
        return false;
    bool ok = true;
    try {
        // The png: prefix fixes the format whatever ending path has. The exception becomes false
        // so that the scratch PPM is still removed.
        run({"/usr/bin/convert", ppm, "png:" + path});
    } catch (const std::exception&) {
        ok = false;
    }
    ::unlink(ppm.c_str());
    return ok;
}

std::optional<Frame> vnc_grab(const std::string& unix_socket, std::string* error, std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    auto fail = [&](const std::string& why) -> std::optional<Frame> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    int fd = -1;
    while (fd < 0 && Clock::now() < until) {
        if (pelor_unix_connect(unix_socket, true) == 0)
            fd = pelor_unix_connect(unix_socket, false);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0)
        return fail("no VNC server at " + unix_socket);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    uint8_t buf[64];
    if (!read_exact(fd, buf, 12, until) || std::memcmp(buf, "RFB 003.008\n", 12) != 0)
        return fail("not an RFB 3.8 server");
    // The byte read is the number of security types that follow; 0 means the server refuses.
    if (!write_all(fd, "RFB 003.008\n", 12) || !read_exact(fd, buf, 1, until) || buf[0] == 0)
        return fail("no security types");
    std::vector<uint8_t> types(buf[0]);
    if (!read_exact(fd, types.data(), types.size(), until) || std::find(types.begin(), types.end(), 1) == types.end())
        return fail("security None not offered");
    const uint8_t none = 1;
    // RFB 3.8 sends a four-byte result even for None, 0 being success; left unread, it would be
    // taken for the start of the server init.
    if (!write_all(fd, &none, 1) || !read_exact(fd, buf, 4, until) || be32(buf) != 0)
        return fail("security None refused");
    const uint8_t shared = 1;
    if (!write_all(fd, &shared, 1) || !read_exact(fd, buf, 24, until))
        return fail("no server init");
    Frame frame;
    // Bytes 4 to 19 hold the server's own pixel format, passed over because another is set below;
    // the name's length follows at 20.
    frame.width = be16(buf);
    frame.height = be16(buf + 2);
    std::string name(be32(buf + 20), '\0');
    if (!read_exact(fd, name.data(), name.size(), until))
        return fail("no desktop name");
    frame.name = name;

    // 32 bits a pixel, true colour, little endian, red in bits 16-23: bytes B, G, R, unused.
    const uint8_t set_format[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    const uint8_t encodings[8] = {2, 0, 0, 1, 0, 0, 0, 0};  // raw only
    // The second byte, 0, asks for the full picture instead of changes. A width of 1024 goes out
    // as 4 and 0.
    uint8_t request[10] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    request[6] = static_cast<uint8_t>(frame.width >> 8);
    request[7] = static_cast<uint8_t>(frame.width);
    request[8] = static_cast<uint8_t>(frame.height >> 8);
    request[9] = static_cast<uint8_t>(frame.height);
    if (!write_all(fd, set_format, sizeof set_format) || !write_all(fd, encodings, sizeof encodings) ||
        !write_all(fd, request, sizeof request))
        return fail("cannot ask for an update");

    frame.rgb.assign(static_cast<size_t>(frame.width) * frame.height * 3, 0);
    while (true) {
        if (!read_exact(fd, buf, 1, until))
            return fail("no framebuffer update");
        if (buf[0] == 2)  // bell
            continue;
        if (buf[0] == 3) {  // server cut text
            if (!read_exact(fd, buf, 7, until))
                return fail("short cut text");
            // Three padding bytes precede the length. The text must be read though unused, or the
            // next message type would come from its middle.
            std::string skip(be32(buf + 3), '\0');
            if (!read_exact(fd, skip.data(), skip.size(), until))
                return fail("short cut text");
            continue;
        }
        if (buf[0] != 0)
            return fail("unexpected server message " + std::to_string(buf[0]));
        if (!read_exact(fd, buf, 3, until))
            return fail("short update");
        const int rects = be16(buf + 1);
        for (int r = 0; r < rects; ++r) {
            if (!read_exact(fd, buf, 12, until))
                return fail("short rectangle");
            const int x = be16(buf), y = be16(buf + 2), w = be16(buf + 4), h = be16(buf + 6);
            // Raw data is w * h * 4 bytes; the length of another encoding is not known here, so it
            // cannot be skipped.
            if (be32(buf + 8) != 0)
                return fail("unexpected encoding " + std::to_string(be32(buf + 8)));
            std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
            if (!read_exact(fd, pixels.data(), pixels.size(), until))
                return fail("short pixel data");
            for (int row = 0; row < h; ++row)
                for (int col = 0; col < w; ++col) {
                    // Pixels outside the frame are dropped, as the write below would land in the
                    // next row or past the end of rgb.
                    if (x + col >= frame.width || y + row >= frame.height)
                        continue;
                    const uint8_t* p = &pixels[(static_cast<size_t>(row) * w + col) * 4];
                    // In a 640-wide frame with the rectangle at 0,0, row 1 and col 2 start at (640
                    // + 2) * 3 = 1926.
                    uint8_t* q = &frame.rgb[(static_cast<size_t>(y + row) * frame.width + x + col) * 3];
                    q[0] = p[2];
                    q[1] = p[1];
                    q[2] = p[0];
                }
        }
        return frame;
    }
}

}  // namespace pelor_test::guest
