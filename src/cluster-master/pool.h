// Desktop pools as the cluster master keeps them: one Pool per pool of the provisioning tables,
// with its live instances and their states. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mavo/containers.h"
#include "mavo/file_track.h"
#include "mavo/mpc.h"
#include "mavo/pool.h"
#include "placement_look.h"

class Cm;
class Node;

// A pool's settings file ("~svc/.mavo/settings.<name>"), watched by content.
class Settings_tracker : public MAVO::Util::File_tracker {
public:
    explicit Settings_tracker(const std::string& name);
    bool operator!=(const std::string& name) const { return m_name != name; }
    // Follows another settings file; its present state becomes the reference.
    void set(const std::string& name);
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

class Pool_instance {
public:
    // Compared as numbers: a move to a lower state is a reset.
    enum state_t {
        Starting = 0,
        Started = 1,
        Available = 2,
        Assigned = 3,
        Abort_initiated = 4,
        Terminated = 5,
        Disconnected = 6,
    };
    static const char* to_str(int state);

    Pool_instance(const std::string& pool, unsigned n, state_t state, int slot, int iter, int id);

    int id;
    state_t state;
    std::string label;  // pool "/" n "." id
    mavo_dt_t dt;       // pool "/" n
    int slot;
    int64_t assigned_at = 0;  // monotonic seconds
    int iter;
    // A node has reported the instance as its user's: the hand-over happened.
    bool taken_up = false;

    const char* operator*() const { return label.c_str(); }
    const std::string& name() const { return dt.str(); }
    unsigned get_n() const { return m_n; }
    size_t assignees() const { return m_assignees.size(); }
    bool assigned_to(const std::string& user) const { return m_assignees.count(user) != 0; }
    void unassign(const std::string& user) { m_assignees.erase(user); }
    // In name order.
    const MAVO::map<std::string, bool>& assignee_names() const { return m_assignees; }

    static bool cmp(const Pool_instance& a, const Pool_instance& b) { return a.m_n < b.m_n; }
    bool equals(const Node& node, unsigned n) const;

    void set_state(state_t to, const std::string& why);
    void reset() { assigned_at = 0; }
    void assign_to(const std::string& user);
    // Back to the pool: no assignees, Available.
    void release(const std::string& why);
    // Sends the abort to the instance's node unless it is already past Assigned (or forced).
    void terminate(Cm& cm, const std::string& why, bool force);
    // Of two instances with one number, the one with the lower state goes (other on a tie).
    static void eliminate_dup(Cm& cm, Pool_instance& other, Pool_instance& found);
    void show(std::ostream& out, Cm& cm, bool verbose) const;

private:
    unsigned m_n;
    MAVO::map<std::string, bool> m_assignees;
};

// What a launch reads of a pool's desktop, on a look thread.
struct Pool_look {
    std::shared_ptr<MAVO::Session> desktop;
    bool exists = false;
    std::string cannot_place;  // what keeps it from being placed; empty when nothing is known
    Placement_look placement;  // read when nothing keeps it from being placed
};

class Pool {
public:
    Pool(const std::string& name, const MAVO::Provision::pool_spec_t& spec);

    MAVO::Provision::pool_spec_t spec;
    std::vector<Pool_instance> instances;
    int64_t next_launch = 0;  // monotonic seconds
    // Instance numbers whose copy may still run on a node that went silent (by that node's uuid):
    // a replacement takes another number, so that it never opens a live copy's directory.
    std::map<unsigned, std::string> held;
    std::string name;
    Settings_tracker policy;
    // Why the last launch could not be placed; empty once one is.
    std::string launch_failure;
    // Counts the table reads: a read of its desktop started before the tables changed
    // launches nothing.
    unsigned look_generation = 0;

    const char* operator*() const { return name.c_str(); }
    bool is_rds() const { return spec.slots != 0; }
    bool has_changed() { return policy.has_changed(); }
    void update() { policy.update(); }
    void sort_instances();
};
