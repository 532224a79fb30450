// The rewriting of the runtime's QEMU line into one stock QEMU 7.2 accepts: under KVM the line's
// acceleration stays as it is given, under TCG its KVM options become TCG's.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "standin.h"

namespace Standin {
namespace {

// Options of the runtime's lines (and QEMU's common ones) that take a value: the walk must step
// over values, or a value could be taken for an option.
const std::set<std::string> kWithValue = {
    "-smbios", "-uuid", "-object", "-machine", "-M", "-global", "-L", "-rtc", "-monitor", "-m",
    "-smp", "-cpu", "-device", "-drive", "-boot", "-vga", "-watchdog-action", "-vnc", "-qmp",
    "-name", "-chardev", "-netdev", "-net", "-serial", "-parallel", "-spice", "-incoming",
    "-option-rom", "-usbdevice", "-tb-size", "-accel", "-mon", "-k", "-hda", "-hdb", "-hdc", "-hdd",
    "-cdrom", "-fda", "-fdb", "-kernel", "-initrd", "-append", "-bios", "-display", "-pidfile",
    "-D", "-d", "-icount", "-numa", "-mem-path", "-overcommit", "-sandbox", "-msg", "-trace",
    "-fsdev", "-virtfs", "-add-fd", "-action", "-unix-clock-int", "-kvm-shadow-memory", "-clock",
    "-realtime", "-watchdog", "-set", "-loadvm", "-audiodev"};

// Product-only switches stock QEMU refuses; they change nothing under TCG.
const std::set<std::string> kDropFlag = {"-no-kvm-irqchip", "-no-kvm-pit", "-no-kvm-pit-reinjection",
                                         "-tdf"};
const std::set<std::string> kDropWithValue = {"-unix-clock-int", "-kvm-shadow-memory", "-clock", "-realtime"};

// The runtime's fixed guest-forward table: address, port, listener name.
struct Forward {
    int address;
    int port;
    const char* name;
};
const Forward kForwards[] = {{5, 445, "nosvc-5-445"}, {5, 139, "nosvc-5-139"}, {4, 445, "smbd-4-445"},
                             {4, 139, "smbd-4-139"},  {4, 1984, "guestsvc"},   {4, 2017, "guestsvc2"}};

// Components of an option value split at single commas (",," is an escaped comma and stays).
std::vector<std::string> split(const std::string& value)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == ',') {
            if (i + 1 < value.size() && value[i + 1] == ',') {
                out.back() += ",,";
                ++i;
                continue;
            }
            out.emplace_back();
            continue;
        }
        out.back() += value[i];
    }
    return out;
}

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? "," : "") + parts[i];
    return out;
}

std::string key_of(const std::string& component)
{
    const size_t eq = component.find('=');
    return eq == std::string::npos ? component : component.substr(0, eq);
}

std::optional<std::string> get(const std::vector<std::string>& parts, const std::string& key)
{
    for (const std::string& p : parts)
        if (p.size() > key.size() && p.compare(0, key.size() + 1, key + "=") == 0)
            return p.substr(key.size() + 1);
    return std::nullopt;
}

void erase_keys(std::vector<std::string>& parts, const std::set<std::string>& keys, size_t from = 0)
{
    parts.erase(std::remove_if(parts.begin() + std::min(from, parts.size()), parts.end(),
                               [&](const std::string& p) { return keys.count(key_of(p)) > 0; }),
                parts.end());
}

// QEMU reads option values with "," doubled; the guest-forward command is parsed like a shell
// line, so each word is quoted.
std::string shell_word(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string qemu_escape(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == ',' ? std::string(",,") : std::string(1, c);
    return out;
}

// "@N" or "pipe:@N": the inherited descriptor N; -1 otherwise.
int inherited_fd(const std::string& text)
{
    static const std::regex form("^(?:pipe:)?@([0-9]+)$");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return -1;
    return std::atoi(m[1].str().c_str());
}

class Mapper {
public:
    explicit Mapper(const Input& in) : in_(in) {}

    Plan run()
    {
        prescan();
        const std::vector<std::string>& a = in_.argv;
        for (size_t i = 1; i < a.size(); ++i) {
            const std::string& opt = a[i];
            const bool has_value = kWithValue.count(opt) && i + 1 < a.size();
            const std::string value = has_value ? a[i + 1] : "";
            if (has_value)
                ++i;
            map_option(opt, value, has_value);
        }
        if (plan_.private_dir.empty())
            plan_.private_dir = in_.scratch_dir;
        append_additions();
        plan_.exec = in_.qemu;
        const std::string name = in_.argv.empty() ? "" : in_.argv[0].substr(in_.argv[0].rfind('/') + 1);
        if (name == "qemu-kvm" && !plan_.private_dir.empty())
            plan_.exec = plan_.private_dir + "/qemu-kvm";
        out_.insert(out_.begin(), plan_.exec);
        plan_.argv = out_;
        return plan_;
    }

private:
    void prescan()
    {
        const std::vector<std::string>& a = in_.argv;
        for (size_t i = 1; i + 1 < a.size(); ++i) {
            if (!kWithValue.count(a[i]))
                continue;
            const std::string& opt = a[i];
            const std::string& value = a[i + 1];
            ++i;
            if (opt == "-tb-size")
                tb_size_ = value;
            else if (opt == "-spice")
                has_spice_ = true;
            else if (opt == "-vnc")
                note_display(value);
            else if (opt == "-drive") {
                const auto parts = split(value);
                if (auto id = get(parts, "id"))
                    cdrom_[*id] = get(parts, "media").value_or("") == "cdrom";
            } else if (opt == "-qmp" && value.rfind("unix:", 0) == 0) {
                std::string path;
                const std::string escaped = split(value.substr(5))[0];
                for (size_t k = 0; k < escaped.size(); ++k) {
                    path += escaped[k];
                    if (escaped[k] == ',')
                        ++k;  // ",," is one comma
                }
                const size_t slash = path.rfind('/');
                if (slash != std::string::npos && plan_.run_dir.empty()) {
                    plan_.run_dir = slash == 0 ? "/" : path.substr(0, slash);
                    plan_.private_dir = plan_.run_dir + "/qemu-standin";
                }
            }
        }
        need_accel_ = !in_.kvm && (!tb_size_.empty() || std::find(a.begin(), a.end(), "-enable-kvm") != a.end());
    }

    // The displays of this QEMU: the TCP one ("0.0.0.0:N,...", port 5900 + N) and the unix one.
    void note_display(const std::string& value)
    {
        static const std::regex tcp("^[0-9.]*:([0-9]+)(,.*)?$");
        std::smatch m;
        if (value.rfind("unix:", 0) == 0) {
            std::string path;
            const std::string escaped = split(value.substr(5))[0];
            for (size_t k = 0; k < escaped.size(); ++k) {
                path += escaped[k];
                if (escaped[k] == ',')
                    ++k;
            }
            display_unix_ = path;
        } else if (std::regex_match(value, m, tcp) && display_port_.empty()) {
            display_port_ = std::to_string(5900 + std::atoi(m[1].str().c_str()));
        }
    }

    // The guest reaches the display of its own QEMU, whatever display number the runtime gave
    // it, at 10.0.2.6:5900: the one that asks for the VNC password where the line has it, else
    // the unix one. The host address 10.0.2.2 leads to the node, where every desktop's QEMU
    // listens: the second desktop of a node would see the first one's screen.
    void add_display_forward(std::vector<std::string>& netdev) const
    {
        std::string command;
        if (!display_port_.empty())
            command = shell_word(in_.self) + " --relay-tcp " + display_port_;
        else if (!display_unix_.empty())
            command = shell_word(in_.self) + " --relay " + shell_word(display_unix_);
        else
            return;
        netdev.push_back("guestfwd=tcp:10.0.2.6:5900-cmd:" + qemu_escape(command));
    }

    void emit(const std::string& opt, const std::string& value)
    {
        out_.push_back(opt);
        out_.push_back(value);
    }

    void emit_accel()
    {
        if (accel_done_)
            return;
        accel_done_ = true;
        // The line's translation buffer size goes too. Client lines ask for 2 MiB, meant for the
        // product's QEMU under KVM, where it is unused; under TCG so small a buffer is flushed over
        // and over while the guest boots, which took three times as long (40 s to the test
        // guest's agent, 13 s with QEMU's default), and at a load of 85 longer than tests wait.
        emit("-accel", "tcg");
    }

    void map_option(const std::string& opt, const std::string& value, bool has_value)
    {
        if (kDropFlag.count(opt) || kDropWithValue.count(opt))
            return;
        if (in_.kvm && opt == "-tb-size")
            return;  // the size of TCG's translation buffer; stock QEMU has no such option
        if (!in_.kvm && (opt == "-enable-kvm" || opt == "-tb-size")) {
            emit_accel();
            return;
        }
        if (!has_value) {
            out_.push_back(opt);
            return;
        }
        if (opt == "-machine" || opt == "-M")
            return map_machine(opt, value);
        if (opt == "-cpu") {
            const std::string model = split(value)[0];
            emit(opt, model == "host" && !in_.kvm ? "max" : value);
            return;
        }
        if (opt == "-usbdevice" && value.rfind("host:", 0) == 0)
            return;
        if (opt == "-device")
            return map_device(value);
        if (opt == "-serial") {
            const int fd = inherited_fd(value);
            if (fd < 0)
                return emit(opt, value);
            named_.insert(fd);
            const std::string id = "standin-serial" + std::to_string(fd);
            emit("-chardev", "socket,id=" + id + ",fd=" + std::to_string(fd));
            emit("-serial", "chardev:" + id);
            return;
        }
        if (opt == "-chardev")
            return map_chardev(value);
        if (opt == "-netdev")
            return map_netdev(value);
        emit(opt, value);
    }

    void map_machine(const std::string& opt, const std::string& value)
    {
        if (in_.kvm)
            return emit(opt, value);
        std::vector<std::string> parts = split(value);
        if (need_accel_) {
            // "-accel" and "-machine accel=" cannot be combined.
            erase_keys(parts, {"accel"}, opt == "-M" ? 1 : 0);
            if (parts.empty() || (parts.size() == 1 && parts[0].empty()))
                return;
        } else {
            for (std::string& p : parts)
                if (key_of(p) == "accel")
                    p = "accel=tcg";
        }
        emit(opt, join(parts));
    }

    void map_device(const std::string& value)
    {
        std::vector<std::string> parts = split(value);
        const std::string model = parts[0];
        if (model == "ide-drive") {
            const auto drive = get(parts, "drive");
            parts[0] = drive && cdrom_.count(*drive) && cdrom_[*drive] ? "ide-cd" : "ide-hd";
        } else if (model == "mavo_redir" || model == "usb-redir") {
            // The product's filtered redirection device is a plain usb-redir here, without its
            // filter file and degrade switch.
            parts[0] = "usb-redir";
            erase_keys(parts, {"filter-path", "usb_degrade"}, 1);
            if (auto filter = get(parts, "filter"); filter && filter->empty())
                erase_keys(parts, {"filter"}, 1);
        }
        emit("-device", join(parts));
    }

    void map_chardev(const std::string& value)
    {
        std::vector<std::string> parts = split(value);
        const auto path = get(parts, "path");
        const int fd = path ? inherited_fd(*path) : -1;
        const bool pipe_form = parts[0] == "pipe" || key_of(parts[0]) == "path";
        if (fd < 0 || !pipe_form)
            return emit("-chardev", value);
        named_.insert(fd);
        emit("-chardev", "socket,id=" + get(parts, "id").value_or("standin-chr" + std::to_string(fd)) +
                             ",fd=" + std::to_string(fd));
    }

    void map_netdev(const std::string& value)
    {
        std::vector<std::string> parts = split(value);
        if (parts[0] == "tap") {
            for (std::string& p : parts)
                if (p == "vhost=on")
                    p = "vhost=off";
            return emit("-netdev", join(parts));
        }
        if (parts[0] != "user")
            return emit("-netdev", value);
        static const std::regex inherited("^hostfwd=tcp::-([0-9]+)-:([0-9]+)$");
        std::vector<std::string> mapped;
        for (const std::string& p : parts) {
            std::smatch m;
            if (!std::regex_match(p, m, inherited)) {
                mapped.push_back(p);
                continue;
            }
            const int fd = std::atoi(m[1].str().c_str());
            if (fd < 0 || fd >= kMapSize || !in_.socket[fd])
                continue;  // a listener the runtime did not open: nothing to forward
            const std::string port = in_.pick_port ? in_.pick_port(fd) : "{fd" + std::to_string(fd) + "}";
            plan_.relays.push_back({fd, port});
            mapped.push_back("hostfwd=tcp:127.0.0.1:" + port + "-:" + m[2].str());
        }
        // "slirp_add_exec" is unknown to stock QEMU: the runtime's fixed table is forwarded from
        // the start, each row to the listener the runtime makes for it in its run directory.
        if (!plan_.run_dir.empty())
            for (const Forward& f : kForwards) {
                const std::string command = shell_word(in_.self) + " --relay " +
                                            shell_word(plan_.run_dir + "/PORT-" + f.name);
                mapped.push_back("guestfwd=tcp:10.0.2." + std::to_string(f.address) + ":" +
                                 std::to_string(f.port) + "-cmd:" + qemu_escape(command));
            }
        add_display_forward(mapped);
        emit("-netdev", join(mapped));
    }

    void append_additions()
    {
        // The guest-service descriptor of server lines is the guest's COM1.
        if (in_.socket[6] && !named_.count(6)) {
            emit("-chardev", "socket,id=standin-com1,fd=6");
            emit("-device", "isa-serial,chardev=standin-com1");
        }
        const std::string spice_socket = plan_.private_dir + "/spice.sock";
        if (!has_spice_) {
            // Every line's runtime gives the SPICE password through the monitor (a desktop's own,
            // which only the broker holds), which fails once ticketing is disabled; until then
            // no client is let in.
            emit("-spice", "unix=on,addr=" + qemu_escape(spice_socket));
            plan_.spice_on_fd8 = in_.socket[8];
        }
        plan_.events_on_fd10 = in_.socket[10];
        if (in_.private_qmp_fd >= 0 && plan_.side_process()) {
            emit("-chardev", "socket,id=standin-qmp,fd=" + std::to_string(in_.private_qmp_fd));
            emit("-mon", "chardev=standin-qmp,mode=control");
        }
        if (!plan_.private_dir.empty())
            emit("-qmp", "unix:" + qemu_escape(plan_.private_dir + "/qmp-test.socket") + ",server=on,wait=off");
    }

    const Input& in_;
    Plan plan_;
    std::vector<std::string> out_;
    std::string tb_size_;
    std::string display_port_, display_unix_;
    bool has_spice_ = false;
    bool need_accel_ = false;
    bool accel_done_ = false;
    std::map<std::string, bool> cdrom_;
    std::set<int> named_;
};

}  // namespace

Plan map_command_line(const Input& in)
{
    return Mapper(in).run();
}

}  // namespace Standin
