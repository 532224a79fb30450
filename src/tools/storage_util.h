// mavo-storage-util: manages the storage cluster's nodes by running Ansible playbooks and the
// product's scripts against a one-host inventory.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct Storage_options {
    std::string host_ip, role, docker_ip, docker_hostname, hostname, password, manage_storage, data_storage,
        disk_data, gluster_fuse_ip, remount_point, storage_host_ip, cm_list, client_ip;
};

// Extra variables of one playbook run, in order: name and value.
using Storage_vars = std::vector<std::pair<std::string, std::string>>;

// The variables as "name=value ..." for the log, the password masked.
std::string storage_vars_text(const Storage_vars& vars);

// Parses the command line and runs its command. The result, whose negation is the exit status.
int parse_storage_options(int argc, char** argv, Storage_options& options);

int storage_util_main(int argc, char** argv);
