// Stand-in for the HA restarter. It accepts only the two command lines the node service may
// give it:
//   pelor-ha --start-ha --uuid <node uuid or management address>
//   pelor-ha --vm-ha --username <user> --desktop <desktop> [--isServer]
// and appends "args=<arguments after the program, blank-separated>" to
// /var/log/mavo/fake/pelor-ha.log, or "bad args=..." and exits 20 for any other line
// (a value beginning with "-" or holding a control character is another line).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

bool value_ok(const std::string& v)
{
    if (v.empty() || v[0] == '-')
        return false;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool contract(const std::vector<std::string>& a)
{
    if (a.size() == 3 && a[0] == "--start-ha" && a[1] == "--uuid")
        return value_ok(a[2]);
    if ((a.size() == 5 || (a.size() == 6 && a[5] == "--isServer")) && a[0] == "--vm-ha" && a[1] == "--username" &&
        a[3] == "--desktop")
        return value_ok(a[2]) && value_ok(a[4]);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool ok = contract(args);
    std::string line = ok ? "args=" : "bad args=";
    for (size_t i = 0; i < args.size(); ++i)
        line += (i ? " " : "") + args[i];
    line += "\n";
    const int fd = open("/var/log/mavo/fake/pelor-ha.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    return ok ? 0 : 20;
}
