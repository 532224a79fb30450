// The runtime state record of a running desktop and its nested lists.
//
// The desktop runtime fills a Monitor_state from QEMU and the guest agents and sends its text
// with every state update; the node service keeps one State per running desktop (the runtime's
// Monitor_state plus its own CPU, tap and display measurements), reports it to the cluster
// master and can carry it through a text across its own restart.
//
// The records are reached as MAVO::Session::State, MAVO::Session::Monitor_state and so on:
// MAVO::Session derives from Session_records, so code that only needs the records includes
// this header alone.
//
// Texts that come from the guest or from QEMU are written with their line ends turned into
// blanks (and, inside the nested lists, with the list separators turned into blanks), so no
// guest text can add or override a key of the record.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mavo/containers.h"
#include "mavo/text_out.h"

namespace MAVO {

namespace Util {
class Map;

// The addresses of the management nodes listed in /etc/hosts (second field beginning
// "managenode", fields split at single blanks). `list` is emptied first.
void host_list(std::vector<std::string>& list);
// The same on another hosts file.
void host_list(std::vector<std::string>& list, const std::string& hosts_path);

// A new random (version 4) uuid: 36 lower-case characters with hyphens.
std::string uuid_generator();

// Writing helpers of the record text, shared by the producers of state records.
// `text` with CR and LF replaced by a blank, and the record markers ("__SPLIT__", "__DATA__")
// defused, so a value always stays one value of one line.
std::string state_text(const std::string& text);
// state_text() that also replaces the nested-list separators "|", ";", "&" and "," by blanks.
std::string state_list_text(const std::string& text);

// The same as inserters: `out << As_state_text{t}` writes state_text(t), and the text itself,
// uncopied, when nothing in it needs replacing (the common case).
struct As_state_text {
    const std::string& text;
};
struct As_state_list_text {
    const std::string& text;
};
// The characters state_text may replace (1) and those only state_list_text replaces (2): one
// look-up per character, as every value of every report passes here.
struct State_text_specials {
    unsigned char bits[256] = {};
    constexpr State_text_specials()
    {
        for (unsigned char c : {'\r', '\n', '_'})
            bits[c] = 1;
        for (unsigned char c : {'|', ';', '&', ','})
            bits[c] = 2;
    }
};
inline constexpr State_text_specials state_text_specials{};
// Whether state_text (`list`: state_list_text) would change nothing in `text`.
inline bool is_state_text(const std::string& text, bool list)
{
    const unsigned char mask = list ? 3 : 1;
    for (const char c : text)
        if (state_text_specials.bits[static_cast<unsigned char>(c)] & mask)
            return false;
    return true;
}
template <class Out>
Out& operator<<(Out& out, As_state_text t)
{
    if (is_state_text(t.text, false))
        out << t.text;
    else
        out << state_text(t.text);
    return out;
}
template <class Out>
Out& operator<<(Out& out, As_state_list_text t)
{
    if (is_state_text(t.text, true))
        out << t.text;
    else
        out << state_list_text(t.text);
    return out;
}
// The same test a 64-bit word at a time, for Text_out::put_unless: nonzero when a byte of `w` is
// one that state_text (State_list_text_word: state_list_text) may replace. The plain test also
// flags the other bytes below a carriage return (tab, NUL ...): such a rare value takes the exact
// path, which writes it unchanged.
struct State_text_word {
    static constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    // Nonzero when a byte of `w` is `c` (exact for whether there is one).
    static constexpr uint64_t has(uint64_t w, unsigned char c)
    {
        const uint64_t v = w ^ (ones * c);
        return (v - ones) & ~v & highs;
    }
    // Nonzero when a byte of `w` is below `c`, for `c` up to 0x80.
    static constexpr uint64_t has_below(uint64_t w, unsigned char c) { return (w - ones * c) & ~w & highs; }
    constexpr uint64_t operator()(uint64_t w) const { return has_below(w, '\r' + 1) | has(w, '_'); }
};
struct State_list_text_word {
#if defined(__SSE2__)
    // Seven bytes to look for: one compare each of the eight bytes at once.
    uint64_t operator()(uint64_t w) const
    {
        const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(w));
        __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8('\r')), x);
        for (const char c : {'_', '|', ';', '&', ','})
            m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
        return static_cast<unsigned>(_mm_movemask_epi8(m)) & 0xffu;  // the word's eight bytes
    }
#else
    constexpr uint64_t operator()(uint64_t w) const
    {
        using W = State_text_word;
        return W{}(w) | W::has(w, '|') | W::has(w, ';') | W::has(w, '&') | W::has(w, ',');
    }
#endif
};
// The rare path of the two below: `text` through state_text (list: state_list_text).
void put_state_text(Text_out& out, const std::string& text, bool list);
// Into a Text_out, the check and the copy in one pass; only a value that may hold one of those
// bytes goes through state_text.
__attribute__((always_inline)) inline Text_out& operator<<(Text_out& out, As_state_text t)
{
    if (__builtin_expect(!out.put_unless(t.text, State_text_word{}), 0))
        put_state_text(out, t.text, false);
    return out;
}
__attribute__((always_inline)) inline Text_out& operator<<(Text_out& out, As_state_list_text t)
{
    if (__builtin_expect(!out.put_unless(t.text, State_list_text_word{}), 0))
        put_state_text(out, t.text, true);
    return out;
}
// A list field's separator and the key after it, written as one piece: `out << Sep_key{sep, "k:
// "}`.
template <size_t N>
struct Sep_key {
    char sep;
    const char (&key)[N];
};
template <size_t N>
Sep_key(char, const char (&)[N]) -> Sep_key<N>;
template <size_t N>
std::ostream& operator<<(std::ostream& out, Sep_key<N> k)
{
    return out << k.sep << k.key;
}
template <size_t N>
__attribute__((always_inline)) inline Text_out& operator<<(Text_out& out, Sep_key<N> k)
{
    return out.put_after(k.sep, k.key);
}
}  // namespace Util

class Session_records {
public:
    // One direction of a tap interface.
    class Tap_bytes {
    public:
        uint32_t kbps = 0;       // current rate, kbit/s
        uint32_t last_kbps = 0;  // the rate as last reported
        uint64_t last_count = 0;  // byte counter at the previous update
        int64_t last_time = 0;    // monotonic seconds of the previous update; 0: no baseline yet

        // Feeds the interface's cumulative byte counter (monotonic now).
        void update(uint64_t count);
        // The same at the given monotonic second. The first call only records the baseline;
        // a counter that went backwards (interface recreated) restarts the baseline.
        void update(uint64_t count, int64_t now);
    };

    // One display connection (of the single user, or of one user of an RDS desktop).
    class User_connection {
    public:
        uint32_t protocol = UINT32_MAX;  // mpc_protocol_t number; all ones: none yet
        int broker_refcnt = 0;
        uint32_t disp_kbps = 0;
        uint32_t last_disp_kbps = 0;
        std::map<int, int> conn_kbps;
        int64_t last_disconnected_at = 0;

        void set_disp_kbps(int conn, int kbps);
        void set_display_disconnected();
        void set_display_disconnected(int64_t now);
        bool broker_connected() const { return broker_refcnt > 0; }
        void show(std::ostream& out) const;
        void serialize(std::ostream& out, char sep) const;
        void serialize(Text_out& out, char sep) const;
        void deserialize(const Util::Map& map);

    private:
        template <class Out>
        void put(Out& out, char sep) const;
    };

    // One network interface of the desktop.
    class Net_state {
    public:
        int vlan = 0;
        bool is_persist = false;
        int tap_fd = -1;
        int ratelimit = 0;
        int burstlimit = 0;
        int downRateLimit = 0;
        int downBurstLimit = 0;
        std::string bridge;
        std::string tap;
        // Bookkeeping of the node service and the runtime; copied, never written to text.
        int kind = 0;
        int opt_fd = -1;
        int fd = -1;
        std::string mac;
        std::string type;

        Net_state() = default;
        explicit Net_state(const Util::Map& map) { deserialize(map); }

        void serialize(std::ostream& out, char sep) const;
        void serialize(Text_out& out, char sep) const;
        void deserialize(const Util::Map& map);
        // "fd=<tap_fd> <bridge>/<tap>" with the VLAN and the limits when set.
        std::string name() const;

    private:
        template <class Out>
        void put(Out& out, char sep) const;
    };

    class Net_states {
    public:
        MAVO::map<std::string, Net_state>& info() { return m_info; }
        const MAVO::map<std::string, Net_state>& info() const { return m_info; }
        void serialize(std::ostream& out) const;
        void serialize(Text_out& out) const;
        // Entries missing from the text keep their values. True when there was no list.
        bool deserialize(const Util::Map& map);

    private:
        template <class Out>
        void put(Out& out) const;
        MAVO::map<std::string, Net_state> m_info;
    };

    class Rds_user {
    public:
        uint64_t start_time = 0;
        // The user's session id in the guest: the runtime's own bookkeeping, not in the text.
        std::string uid;
        void serialize(std::ostream& out, char sep) const;
        void serialize(Text_out& out, char sep) const;
        void deserialize(const Util::Map& map);

    private:
        template <class Out>
        void put(Out& out, char sep) const;
    };

    class Rds_users {
    public:
        MAVO::map<std::string, Rds_user>& info() { return m_info; }
        const MAVO::map<std::string, Rds_user>& info() const { return m_info; }
        // `conns` (may be null): the per-user display connections to add to each entry.
        void serialize(std::ostream& out, const MAVO::map<std::string, User_connection>* conns = nullptr) const;
        void serialize(Text_out& out, const MAVO::map<std::string, User_connection>* conns = nullptr) const;
        bool deserialize(const Util::Map& map);

    private:
        template <class Out>
        void put(Out& out, const MAVO::map<std::string, User_connection>* conns) const;
        MAVO::map<std::string, Rds_user> m_info;
    };

    class Process_info {
    public:
        int pid = 0;
        std::string type;
        std::string pname;
        uint64_t mem_use = 0;
        void serialize(std::ostream& out, char sep) const;
        void serialize(Text_out& out, char sep) const;
        void deserialize(const Util::Map& map);

    private:
        template <class Out>
        void put(Out& out, char sep) const;
    };

    class Gpu_state {
    public:
        int devno = 0;
        std::string name;
        std::string busid;
        std::string performance_state;
        int license_status = -1;
        uint64_t fb_mem_total = 0, fb_mem_used = 0, fb_mem_free = 0;
        uint64_t bar1_total = 0, bar1_used = 0, bar1_free = 0;
        uint32_t gpu_util = 0, memory_util = 0, encoder_util = 0, decoder_util = 0;
        uint32_t encoder_session_count = 0, encoder_average_fps = 0, encoder_average_latency = 0;
        uint32_t fbc_session_count = 0, fbc_average_fps = 0, fbc_average_latency = 0;
        std::vector<Process_info> processes;

        void serialize(std::ostream& out, char sep) const;
        void serialize(Text_out& out, char sep) const;
        void deserialize(const Util::Map& map);

    private:
        template <class Out>
        void put(Out& out, char sep) const;
    };

    class Gpu_states {
    public:
        std::string driver_version;
        std::string cuda_version;
        MAVO::map<std::string, Gpu_state>& info() { return m_info; }
        const MAVO::map<std::string, Gpu_state>& info() const { return m_info; }
        void serialize(std::ostream& out) const;
        void serialize(Text_out& out) const;
        // Replaces the whole GPU map. True when there was no list.
        bool deserialize(const Util::Map& map);

    private:
        template <class Out>
        void put(Out& out) const;
        MAVO::map<std::string, Gpu_state> m_info;
    };

    // What the runtime reports. Members are named by their record keys.
    class Monitor_state {
    public:
        std::string username, desktop;
        int r_pid = 0, v_pid = 0;
        std::string title, master, uuid;
        std::string x11vnc_state, audio_state, spice_streaming_agent_state;
        int id = 0;
        int memsize = 0, max_memsize = 0;
        int vcpus = 1, max_vcpus = 0;
        bool is_rds = false, is_nat = true, is_excl = false;
        int flags = 0;  // pelorprod_flags_t bits
        int spice_port = 0, vnc_port = 0, pulseaudio_port = 0, sinker_port = 0;
        int camera_port[4] = {0, 0, 0, 0};
        int alt_proto_port = 0, alt_qzd_port = 0, usb_port = 0;
        unsigned pmask = 0;
        int idleoff = 0, max_shutdown_secs = 0;
        int64_t start_time = 0;
        std::string macaddr, macaddr_id, policy_uuid, ipv4addr, computer_name, usb_state, message;
        int sess_cpu_use = 0, sess_mem_use = 0, sess_swappiness = 0, sess_sysdisk_use = 0, sess_userdisk_use = 0;
        std::string guest_states, vnc_socket, storage_location, total_disks_info, total_networks_info;
        int sess_diskwrite_speed = 0, sess_diskread_speed = 0, sess_diskwr_times = 0;
        std::string disk_status, nic_info;
        int sess_status = 0;
        int is_migrate_session = 0;
        int migrate_progress = 0;      // written, not read back
        std::string migrate_result;    // written, not read back
        int is_server = 0, is_ha = 0;
        int tap_rkbps = 0, tap_xkbps = 0;
        std::string disklist;
        std::string serial_port[16];
        int parallel_port[8] = {0, 0, 0, 0, 0, 0, 0, 0};

        // The in-guest counters as last reported to the cluster master (never written to text).
        struct Reported {
            int sess_cpu_use = 0, sess_mem_use = 0, sess_swappiness = 0, sess_sysdisk_use = 0;
            int sess_userdisk_use = 0, sess_diskwrite_speed = 0, sess_diskread_speed = 0, sess_diskwr_times = 0;
            int sess_status = 0;
        } reported;

        Net_state net_state;  // primary interface
        Rds_users rds_users;
        Net_states net_states;
        Gpu_states gpu_states;

        Monitor_state() = default;
        explicit Monitor_state(const Util::Map& map) { deserialize(map); }

        void serialize(std::ostream& out) const;
        void deserialize(const Util::Map& map);
    };

    // The node service's record of one running desktop.
    class State {
    public:
        State() = default;
        explicit State(const Util::Map& map);

        void init(int sid, int vncport);
        void set_expiration(int secs, const std::string& what);
        void clear_expiration() { m_expiration_time = 0; }
        int64_t expiration() const { return m_expiration_time; }
        // Signals the virtual machine, only when it is a child of the runtime.
        int kill(int sig);
        void set_display_connected();
        void set_display_disconnected();
        bool display_connected() const;
        bool is_available() const;
        bool spice_is_ready() const { return (m_run.pmask & 4) != 0; }
        void set_protocol(const std::string& name, const std::string& protocol);
        void set_tap_rkbps(uint64_t count) { m_tap_rkbps.update(count); }
        void set_tap_xkbps(uint64_t count) { m_tap_xkbps.update(count); }
        void set_shutdown_requested(bool flag) { m_shutdown_requested = flag; }
        bool need_idle_shutdown(int64_t now);
        void update_cpu_usage();
        // The same at the given monotonic second.
        void update_cpu_usage(int64_t now);
        bool metrics_changed() const;

        Monitor_state& run() { return m_run; }
        const Monitor_state& run() const { return m_run; }
        User_connection& user_conn() { return m_user_conn; }
        const User_connection& user_conn() const { return m_user_conn; }
        User_connection& rds_conn(const std::string& name) { return m_rds_conns[name]; }
        const MAVO::map<std::string, User_connection>& rds_conns() const { return m_rds_conns; }
        Net_state& net_state() { return m_run.net_state; }
        Net_states& net_states() { return m_run.net_states; }
        Tap_bytes& tap_rkbps() { return m_tap_rkbps; }
        Tap_bytes& tap_xkbps() { return m_tap_xkbps; }

        int sid() const { return m_sid; }
        int vncport() const { return m_vncport; }
        int mem_size() const { return m_run.memsize; }
        const std::string& uuid() const { return m_run.uuid; }
        const std::string& disklist() const { return m_run.disklist; }
        const std::string& username() const { return m_run.username; }
        const std::string& desktop() const { return m_run.desktop; }
        int cpu_usage() const { return m_cpu_usage; }
        int last_cpu_usage() const { return m_last_cpu_usage; }
        int cpu_per_thread() const { return m_cpu_per_thread; }
        int last_utime() const { return m_last_utime; }
        int64_t last_cpu_usage_at() const { return m_last_cpu_usage_at; }
        int64_t idle_since() const { return m_idle_since; }
        // For callers that restore measurements (and for tests).
        void set_cpu_usage(int usage) { m_cpu_usage = usage; }

        void serialize(std::ostream& out) const;
        void report_to_cm(std::ostream& out);
        // The same record appended to a text (the all-desktops report composes hundreds).
        void report_to_cm(std::string& out);
        void report_to_cm(Text_out& out);
        void show(std::ostream& out) const;

    private:
        int m_sid = 0;
        int m_last_utime = 0;
        int m_cpu_usage = 0;
        int m_last_cpu_usage = 0;
        int m_cpu_per_thread = 0;
        Tap_bytes m_tap_rkbps;
        Tap_bytes m_tap_xkbps;
        int64_t m_last_cpu_usage_at = 0;
        int64_t m_expiration_time = 0;
        bool m_shutdown_requested = false;
        int m_vncport = -1;
        User_connection m_user_conn;
        MAVO::map<std::string, User_connection> m_rds_conns;
        Monitor_state m_run;
        int64_t m_idle_since = 0;
    };
};

}  // namespace MAVO
