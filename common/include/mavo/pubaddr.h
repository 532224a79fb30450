// Who this node is and where its peers listen: the management and user-facing addresses, the
// server id, the per-instance socket, log and port rules of the node service and the cluster
// master (several test instances may share one machine), the branch-cluster test and the
// client device's package-repository file.
//
// Test instances: instance n (n >= 1) names itself "mavo-stress-" + n, optionally followed by
// "." and the real management address; its sockets and logs carry "." + n, its cluster-master
// port is 48500 + n. Instance 0 is the ordinary node.
#pragma once

#include <string>

namespace MAVO {

namespace Util {
class Map;
}

// "mavo-stress-": the prefix of a test instance's made-up host name.
extern const char* const stress_test_prefix;
// The cluster master's TCP port of an ordinary node.
constexpr int mavocmd_default_port = 48616;
// Test instance n listens on mavocmd_stress_port_base + n.
constexpr int mavocmd_stress_port_base = 48500;

namespace Config {

// The node's management address: PELOR_MAVO_PUBADDR (an empty value counts as set), else the
// host name. Instance n >= 1 gets "mavo-stress-" + n [+ "." + PELOR_MAVO_PUBADDR].
// 0, or -1 (and an empty `out`) when the setting is absent and the host name cannot be read.
int management_ipaddr(int instance, std::string& out);

// MAVO_USER_PUBADDR when set and not empty (0), else management_ipaddr(0, out).
int user_ipaddr(std::string& out);

// Whether this node belongs to a branch cluster: the service home holds
// ".mavo-local/settings.branch". Decided once per process. With `data_center` given, hands back
// the data centre's address (CLOUD_ADDR of that file, "unknown" when missing); loading it is
// fatal (status 85) in a process that does not run as the service account.
bool is_branch(std::string* data_center = nullptr);

// The branch marker and settings file: service home + "/.mavo-local/settings.branch".
std::string branch_settings_path();

}  // namespace Config

// True for "mavo-stress-" followed by a decimal digit (and anything after it).
bool is_stress_test_server(const std::string& name);

// The instance number of a test-instance name (0 for other names, which stay unchanged);
// strips "mavo-stress-<n>." from `addr`, leaving the real address, when a "." follows.
int get_test_instance_from_pubaddr(std::string& addr);

// The cluster master's TCP port for a node address: 48616, or 48500 + n for a test instance.
int get_cmdport_from_pubaddr(const std::string& addr);

// 48616 for instance 0, 48500 + instance otherwise.
int get_mavocmd_port(int instance);

namespace Svc {
// "/var/run/mavo/pelorprod-socket" [+ "." + instance]
std::string get_socket(int instance);
// "/var/log/mavo/1/pelorprod.txt" [+ "." + instance]
std::string get_log(int instance);
}  // namespace Svc

// "/var/run/mavo/mavocmd-socket" [+ "." + instance]
std::string get_mavocmd_socket(int instance);
// "/var/log/mavo/1/mavocmd.txt" [+ "." + instance]
std::string get_mavocmd_log(int instance);
// "/var/log/mavo/1/mavo-dbmond.txt" [+ "." + instance]
std::string get_dbmond_log(int instance);

// The server id: MAVO_SERVER_UUID (default "no-server-uuid") for instance 0; for a test
// instance "test-" + the number in four digits + "-" + management_ipaddr(instance).
std::string host_uuid(int instance);

namespace Tevo {

// The package-repository file of a client device.
extern const char* const repo_file;

// On a client device, points the package repository at the update server named by the
// record's "url" and "version" (version "unknown" disables it):
//   baseurl=<url>/TEVO/releases/<version>/TEVO/$basearch/os/
//   enabled=<0|1>
// The file is replaced through a scratch file and a rename (mode 0644). 0 (also on hosts that
// are not client devices), -22 when url or version hold CR, LF or NUL, -35 when the file
// cannot be written.
int update_repo_url(const MAVO::Util::Map& info);

}  // namespace Tevo

}  // namespace MAVO
