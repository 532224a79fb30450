// GlusterFS volumes of real bricks for tests. glusterd runs in each given node's namespaces
// (Node_ns, device_ns.h) with its state, logs, run files and the node's bricks on tmpfs of that
// node, so the machine's own GlusterFS is neither seen nor touched; every node is made a peer of
// the first. A brick's server names itself by its node's host name, as on a real cluster, which
// is what a file's "trusted.glusterfs.pathinfo" then names. Volumes are mounted through FUSE in
// the caller's mount namespace (whose /var/log/glusterfs and /run/gluster get a tmpfs first).
#pragma once

#include <string>
#include <vector>

#include "device_ns.h"

namespace pelor_test {

class Gluster_nodes {
public:
    // Starts glusterd on every node and joins them into one trusted pool. Throws
    // std::runtime_error (with the failing step) when glusterd cannot start or a peer does not
    // join.
    explicit Gluster_nodes(const std::vector<const Node_ns*>& nodes);
    ~Gluster_nodes();
    Gluster_nodes(const Gluster_nodes&) = delete;
    Gluster_nodes& operator=(const Gluster_nodes&) = delete;

    // Creates and starts the volume `name` with one brick on each node of `on` (indexes of the
    // constructor's list), replicated across them when there are several. Throws on failure.
    void create_volume(const std::string& name, const std::vector<size_t>& on);
    // Mounts the volume at dir (an existing directory) in the caller's mount namespace; throws
    // on failure.
    void mount(const std::string& volume, const std::string& dir);

private:
    // The gluster command line (script mode) on node i; its exit status.
    int cli(size_t i, const std::vector<std::string>& args) const;

    std::vector<const Node_ns*> m_nodes;
    std::vector<std::string> m_volumes, m_mounts;
};

}  // namespace pelor_test
