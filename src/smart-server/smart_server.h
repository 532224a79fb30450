// One image-transfer session: the requests of one accepted connection, served in the child
// process that owns it. Requests are dispatched through the static table g_cmds; until the peer
// has logged in only "login" and "pin_login" are served. Messages that carry "mavo_route" are
// relayed through the node service (only to the cluster master, only for branch and cache I/O
// sessions). On the TLS listeners a failure ends the session; on the plain one it does not.
//
// Handlers take nothing (the request is in m_request and m_payload), send their own replies and
// return 0 to keep the session, non-zero to end it (TLS only). A command whose handler is not
// built answers like an unknown one ("mavo_error: -82").
//
// Settings: PELOR_TEVO_STATUS_INTERVAL (5; client devices' read time-out is 120 times that),
// PELOR_TEVO_DETAILED_LOGS (5).
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "mavo/smart.h"
#include "mavo/disk_image.h"
#include "mavo/events.h"
#include "mavo/raz3.h"
#include "mavo/map.h"
#include "mavo/smart_mode.h"
#include "mavo/vuser.h"
#include "ud_server.h"

namespace MAVO {
class Session;
}

// Client-device type of a login's "type" word: 2 workstation, 4 bootable drive, else 0.
int from_str(const std::string& type);
// The session flag of a client-device type: 8192, 16384 or 0.
unsigned type_provisioning_flag(int type);

using MAVO::Smart::rc4_crypt;
using MAVO::Smart::rc4_key_setup;
// RC4 form (optionally after "PASSWORD=") to clear text, cut at the first zero byte; 0.
int decrypt_uefi_client(const std::string& text, std::string& plain);
// The login's uuid later names files: empty, or one path component of letters, digits, ".",
// "_" and "-" that is not "." or "..".
bool is_safe_uuid(const std::string& uuid);
// Whether `name` is one of the "|"-separated names of `line` (blanks around each ignored).
bool admin_list_has(const std::string& line, const std::string& name, size_t* count = nullptr);
// The largest text a login request can be: its fields are names, a cipher text and short
// descriptions of the device.
constexpr size_t login_text_max = 64 * 1024;
// The largest payload `request` may carry: none before login, nor with a request that carries
// none; one block for "upload_block", a run list naming every block of the largest image once
// for "download_some_blocks", and what the frame can hold for a document or a client's log.
size_t request_payload_bound(bool logged_in, const MAVO::Util::Map& request);

// The binary part of a request, refused before a byte of it is read when it is larger than its
// request may carry (the socket stays connected for the failure reply).
class Request_payload : public MAVO::Smart::Payload_in_vec {
public:
    explicit Request_payload(const bool& logged_in) : m_logged_in(logged_in) {}
    int recv(MAVO::Smart::Socket& socket, MAVO::Smart::Msg& msg, size_t len2) override;
    bool refused() const { return m_refused; }
    void reset()
    {
        m_refused = false;
        vec().clear();
    }

private:
    const bool& m_logged_in;
    bool m_refused = false;
};

// Whether "get_desktop_list" reports a desktop of `flags` to a device of type mask `mask`.
bool rud_list_selects(unsigned mask, unsigned flags, bool is_rud, bool user_admin);

class Smart_server {
public:
    typedef int (Smart_server::*handler_t)();
    // Command name -> handler (every handler is named after its command).
    static const std::map<std::string, handler_t> g_cmds;

    Smart_server(MAVO::Smart::Socket& socket, const std::string& peer_address, bool legacy_doc_location,
                 const std::string& iso_server);
    virtual ~Smart_server() = default;
    Smart_server(const Smart_server&) = delete;
    Smart_server& operator=(const Smart_server&) = delete;

    // Serves the session until it ends.
    int run();

    // "mavo_error", "response_str" and (when cmd is given) "mavo_cmd"; always -1.
    int failed(int code, const std::string& response_str, const std::string& cmd);
    // "response_str" and (when cmd is given) "mavo_cmd"; the write's result.
    int success(const std::string& response_str, const std::string& cmd);
    // An empty message; the write's result.
    int send_success();
    // Relays the current request through the node service; 0 or the failure.
    int mavo_route();
    void do_periodical_ops(time_t now);

    // The answer to a command the server does not know: "mavo_error: -82" alone.
    int not_supported();

    int login();
    int pin_login();
    int send_login_response(const MAVO::Util::Map& org_answer, const std::string& response_str,
                            const std::string& username);
    int client_change_password();
    int mc_admin_users();
    int sambainfo();
    int tevo_config();
    int tevo_status();
    std::string get_tevo_iso_server();
    int get_session_info();
    int get_tevo_session_info();
    int get_driver_config();
    int get_desktop_config();
    // The settings text "settings.local" of a desktop as a client receives it: its settings, the
    // bridge, (client devices) its flags, and its MAC address and sequence number. 0 with the
    // text in `out`; the MAC address look-up's failure leaves `out` unchanged.
    int concatenate_settings(MAVO::Session& desktop, std::string& out);
    // Adds the Samba generator script of a desktop's master directory to a reply as a file
    // record (or "has_mavo_gen_smbconf: false"); 0, or -1 when it cannot be read whole.
    int load_gen_smbconf(const std::string& directory, MAVO::Smart::Msg& reply);

    // Opening and closing a desktop image for transfer (smart_open.cpp).
    int open_desktop_for_read();
    int open_desktop_for_write();
    int open_ufs_desktop_for_write();
    int close_desktop();
    int close_ufs_desktop();
    // The image-deletion notice for this connection's peer: 0 (both filled), 1 (nothing for
    // it), -1 (no notice file).
    int analysis_img_del_file(std::string& uuid, std::string& data);

    // Block transfer of an open RAZ3 image (smart_blocks.cpp).
    int download_version_map();
    int download_all_blocks();
    int download_some_blocks();
    int download_block(uint32_t block);
    int image_upload_setup();
    int upload_block();
    int event();
    int events();
    int get_mavo_custom();
    int get_app_layer();
    int get_desktop_list();
    int get_voi_desktop_list();
    int should_download_rud();
    int should_upload_rud();
    int should_launch_rud();
    // Runs the RUD driver script and takes its address from the "url:" line; 0 or -1.
    int start_rud_driver_service(std::string& url);
    int mpc_voi_desktops();
    int get_zor_policy_config();
    int voi_get_sys_recover_rule();
    int voi_get_share_disk();
    int voi_update_client_status();
    int voi_get_client_task();
    int voi_update_task_status();
    int get_default_desktop();
    int get_zor_network_config();
    int user_data_sync();
    int user_file_from_client();
    int user_file_to_client();
    int user_data_sync_done();
    int user_data_sync_log();

    // The update feed of mirroring sites (smart_update.cpp).
    int get_update();
    int get_gold_versions();
    int download_desktop_files();
    int download_torrent();
    // A branch's control channel and check-in (smart_branch.cpp).
    int branch_register();
    int branch_checkin();

    // Layer transfer of an open qcow2 image, layer facts and the image-state relay
    // (smart_layers.cpp).
    int download_layer();
    int upload_layer();
    int obtain_virtual_size();
    int obtain_desktop_uuid_chain();
    int report_img_state();
    int is_upload_finished();

protected:
    // One console request of a VOI/ZOR relay and the reply's command name.
    struct Console_relay {
        std::string path;
        bool post;
        std::string body;
        std::string header, header_value;
        std::string addr_failure;
        std::string reply_cmd;
    };
    int console_relay(const Console_relay& relay);
    int missing_fields(const std::string& log_text, const std::string& reply_text, const std::string& cmd);
    int policy_assignment(const std::string& cmd);
    // Client devices speak for their login only; bulk sessions for the request's "username".
    std::string own_or_requested_user();
    // The cluster master's answer to a should_*_rud question; 0, or -1 after the failure reply.
    int ask_rud(const std::string& cmd, MAVO::Util::Map& answer, bool& allowed, int& error_code, bool& master_admin);
    // The console's check of the kept password when it is due; 0, or -1 after the failure reply.
    int reauthenticate_if_due(bool without_password_asked);
    int list_desktops(bool voi);

    // The one-time read time-out for the next request (0: no limit).
    int read_timeout() const;
    // Steps shared by both logins once the name N is known: organisation, session user, checks.
    int finish_login(const std::string& name, const std::string& org_name, bool keep_password,
                     const std::string& password);
    // The organisation of a name through the cluster master: 0 (answer filled), -7, or other.
    int get_org_info(const std::string& name, MAVO::Util::Map& answer);
    // Whether the console lists the user as a master administrator; -1 when the utility fails.
    int is_master_admin(const std::string& name);
    // Whether a bulk or branch user-data login may act for everyone.
    bool may_act_in_bulk(const std::string& name);
    void read_login_fields();
    // The request's desktop directory and its policy uuid; -1 (logged) without a valid user,
    // a one-component desktop name or its policy file.
    int desktop_policy(const std::string& cmd, std::string& dir, std::string& policy_uuid);
    // Runs the administration utility with one option (and text on its standard input); 0 with
    // its first output line, -1 when it cannot be started.
    int run_utility(const std::string& option, const std::string* input, std::string& first_line);
    // A layer's gold location for the session's organisation.
    std::string gold_layer_path(const std::string& desktop, int layer) const;
    // A layer number of at least 1 and a desktop name that passes check_name (logged if not).
    bool layer_request_ok(const std::string& cmd, int layer, const std::string& desktop);
    // In client-device sessions account requests answer only for the session user's own name.
    bool may_ask_for(const std::string& name) const;
    // The failure reply -85 to a user-data request that does not fit this connection's run.
    int ud_refuse(const char* why);
    // A write open's staging desktop: its owner and directory, and how this open found it.
    struct Staging {
        std::unique_ptr<MAVO::Branch_upload_user> owner;
        std::string dir;
        bool is_new = false;       // neither staged nor a master: made new
        bool checked_out = false;  // checked out from the master by this open
    };
    // The staging desktop of a write open made ready under the upload lock (a client device's
    // earlier copy dropped first), checked out or new, and valid; m_image_path set. 0, or the
    // error code to answer. Log lines begin with `prefix`.
    int prepare_staging(const std::string& prefix, const std::string& name, const std::string& client_uuid,
                        const std::string& op_id, Staging& out);
    // "mavo.gold.gpu" of a staging directory for a non-empty GPU model; 0, or -1 logged.
    int write_gold_gpu(const std::string& prefix, const std::string& dir, const std::string& gpu_model);
    // The bytes the server holds of the qcow2 layer the client announces ("version").
    int64_t staged_layer_size(const Staging& staging);
    // An uploaded qcow2 layer rebased onto the desktop's gold (its uuid pair kept when
    // `keep_head`) and moved with "mavo.gold.gpu" into the target; the staging desktop goes.
    // 0, or the error code to answer.
    int move_layer_into(const std::string& prefix, MAVO::Session& staging, MAVO::Session& target, bool keep_head);

    MAVO::Smart::Socket& m_socket;
    bool m_logged_in = false;
    bool m_legacy_doc_location;
    bool m_reauth_due = false;
    MAVO::Smart::Mode m_mode{MAVO::Smart::Mode::UNKNOWN};
    unsigned m_client_type_flag = 0;
    int m_version = 0;
    int m_detailed_logs;
    std::string m_peer_address;
    std::string m_peer_uuid;
    std::string m_gold_uuid;
    std::string m_open_desktop;
    std::string m_webname;
    std::string m_password;
    std::string m_iso_server;
    std::string m_image_type = "raz3";
    std::string m_image_path;
    std::string m_op_id;
    std::string m_org_id;
    std::string m_layer_name;
    unsigned m_upload_blocks = 0;
    unsigned m_blocks_received = 0;
    unsigned m_progress_reported = 0;
    MAVO::User* m_user = nullptr;
    std::unique_ptr<MAVO::User> m_own_user;
    MAVO::Events::Reporter m_reporter;
    Request_payload m_payload{m_logged_in};
    MAVO::Smart::Msg m_request;
    MAVO::Raz3 m_zur;
    MAVO::Disk_image m_disk;
    // Held open (locked) for as long as the connection writes into a staging desktop.
    int m_staging_lock = -1;
    std::string m_staging_lock_path;
    // Why prepare_staging refused, for the refused client to log.
    std::string m_staging_refusal;
    // The user-data sync run of this connection, from its user_data_sync on.
    std::unique_ptr<Ud_server> m_ud;
};
