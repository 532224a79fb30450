// One desktop as the client device sees it: what the server lists of it, what lies in its local
// directory and what the device's user asked for. The record derives the desktop's update state,
// which the download worker reads, and prints the desktop block of the information text.
// Unrelated to the cluster master's desktop record.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "mavo/containers.h"
#include "mavo/disk_image.h"
#include "mavo/download_observer.h"

namespace MAVO {
class Session;
class User;
}  // namespace MAVO

enum Desktop_state_t { NOT_RUNNING = 0, RUNNING = 1, DELETED = 2 };

enum Update_state_t {
    UNKNOWN = 0,
    CURRENT = 1,
    SYNC_NEEDED = 2,
    SETTINGS_SYNC_NEEDED = 3,
    APP_LAYER_SYNC_NEEDED = 4,
    UNDEPLOYED = 5,
};

const char* to_str(Desktop_state_t state);
// In the user's view the two partial syncs read as CURRENT.
const char* to_str(Update_state_t state, bool user_view);

// One key="value" setting kept in a file of the desktop directory.
class Property {
public:
    Property() = default;
    // Reads the key from dir + "/" + file_name; a file without the key leaves the property unset
    // (the file stays: it may hold other keys).
    Property(const std::string& dir, const char* file_name, const char* key);

    // Sets the key's line, keeping the file's other lines (scratch file and rename). 0 or -1.
    int store(const char* value);
    std::ostream& show(std::ostream& out) const;

    bool is_set() const { return m_set; }
    const std::string& key() const { return m_key; }
    const std::string& path() const { return m_path; }
    const std::string& value() const { return m_value; }

private:
    bool m_set = false;
    std::string m_key;
    std::string m_path;
    std::string m_value;
};

class Desktop {
public:
    Desktop() = default;
    Desktop(Desktop&&) = default;
    Desktop& operator=(Desktop&&) = default;

    // Every code path that creates a record calls this at once.
    void init(const std::string& name, const std::string& base_dir);
    // Takes the local desktop of the same name; 1 when it runs, else 0.
    int set_from_local(MAVO::Session& session);
    void update_image_info(bool user_image);
    static void parse_sizes(const std::string& details, std::vector<unsigned long>& sizes);
    bool check_images_valid();
    // An empty settings_hash leaves the settings digest out of the comparison.
    void compute_update_state(bool connected, const std::string& settings_hash);
    void set_update_state(Update_state_t s);
    void set_state(Desktop_state_t s);
    // round: the daemon's current download round.
    bool should_download(int round);
    // last_connection: time of the last connection loss; remaining is written only when the
    // limit applies (not running and not connected).
    bool launch_permitted(bool connected, long last_connection, int& remaining);

    void initiate_shutdown_countdown() { m_abort_countdown = 40; }
    // Neither flag is cleared here: the caller clears them.
    void check_shutdown_status(bool& refused, bool& pending);

    void set_app_layers(const std::string& spec);
    void check_needed_app_layers(MAVO::User& user);
    void deploy_app_layers(MAVO::User& user);

    void set_settings_hash(const std::string& path);
    void has_local_config();
    void delete_local_config();
    bool has_local_image();
    bool has_delta_image();
    bool has_user_image();
    bool should_delete();
    void store_property(const char* key, const char* value);

    void show(std::ostream& out, bool connected, long last_connection, bool p2p_requested,
              const std::string& p2p_info);

    // Accessors.
    const std::string& get_name() const { return m_name; }
    const std::string& get_title() const { return m_title; }
    const std::string& get_dir() const { return m_dir; }
    const std::string& get_gold_dir() const { return m_gold_dir; }
    const std::string& get_settings_hash() const { return m_settings_hash; }
    MAVO::Disk_image& get_remote_img() { return m_remote_img; }
    MAVO::Disk_image& get_local_img() { return m_local_img; }
    Update_state_t get_update_state() const { return m_update_state; }
    Desktop_state_t get_state() const { return m_state; }
    const std::string& get_app_layer_spec() const { return m_app_layer_spec; }
    const std::string& get_gpu_model() const { return m_gpu_model; }
    const std::string& get_rud_driver_url() const { return m_rud_driver_url; }
    const std::string& get_screenshot() const { return m_screenshot; }
    int provisioned_version() const { return m_provisioned_version; }
    int get_userimg_set_size() const { return m_userimg_set_size; }
    bool get_userimg_nopersist() const { return m_userimg_nopersist; }
    bool get_local_config() const { return m_local_config; }
    MAVO::Download_monitor& get_dl_monitor() { return m_dl_monitor; }
    int get_ostype() const { return m_ostype; }
    bool get_flag() const { return m_flag; }
    int get_dl_round() const { return m_dl_round; }
    int get_abort_countdown() const { return m_abort_countdown; }
    int get_disconnected_use_limit() const { return m_disconnected_use_limit; }
    uint64_t get_guest_image_size() const { return m_guest_image_size; }
    uint64_t get_user_image_size() const { return m_user_image_size; }
    bool get_app_layers_needed() const { return m_app_layers_needed; }
    const MAVO::map<std::string, Property>& get_properties() const { return m_properties; }

    void set_title(const std::string& t) { m_title = t; }
    void set_ostype(int t) { m_ostype = t; }
    void set_flag(bool f) { m_flag = f; }
    void set_provisioned_version(int v) { m_provisioned_version = v; }
    void set_rud_driver_url(const std::string& u) { m_rud_driver_url = u; }
    void set_dl_round(int r) { m_dl_round = r; }

    bool get_user_requested_download() const { return m_user_requested_download; }
    void set_user_requested_download(bool b) { m_user_requested_download = b; }
    bool get_user_requested_upload() const { return m_user_requested_upload; }
    void set_user_requested_upload(bool b) { m_user_requested_upload = b; }
    bool get_user_requested_p2p_download() const { return m_user_requested_p2p_download; }
    void set_user_requested_p2p_download(bool b) { m_user_requested_p2p_download = b; }
    bool get_user_requested_p2p_update() const { return m_user_requested_p2p_update; }
    void set_user_requested_p2p_update(bool b) { m_user_requested_p2p_update = b; }
    bool get_auto_download() const { return m_auto_download; }
    void set_auto_download(bool b) { m_auto_download = b; }
    bool get_auto_update() const { return m_auto_update; }
    void set_auto_update(bool b) { m_auto_update = b; }
    bool get_delete_sysimg() const { return m_delete_sysimg; }
    void set_delete_sysimg(bool b) { m_delete_sysimg = b; }

private:
    // The number of the image's top layer as its details text counts it; 0 for a text without
    // entries, which stands for no image at all.
    size_t top_layer() const;

    std::string m_name;
    std::string m_title;
    int m_ostype = 0;
    std::string m_dir;
    std::string m_gold_dir;
    std::string m_settings_path;
    std::string m_screenshot;
    std::string m_app_layer_spec;
    std::string m_settings_hash;
    std::string m_gpu_model;
    std::string m_rud_driver_url;
    Desktop_state_t m_state = NOT_RUNNING;
    Update_state_t m_update_state = UNKNOWN;
    int64_t m_last_update = 0;
    int m_disconnected_use_limit = 2592000;
    MAVO::Disk_image m_remote_img;
    MAVO::Disk_image m_local_img;
    MAVO::Download_monitor m_dl_monitor;
    uint64_t m_guest_image_size = 0;
    uint64_t m_user_image_size = 0;
    int m_shutdown_seconds = -1;
    int m_abort_countdown = -1;
    bool m_flag = false;
    bool m_user_requested_download = false;
    bool m_user_requested_p2p_download = false;
    bool m_user_requested_p2p_update = false;
    bool m_user_requested_upload = false;
    bool m_display_connected = false;
    bool m_display_ready = false;
    bool m_is_static = false;
    bool m_bootstrap_only = false;
    bool m_app_layers_needed = false;
    bool m_local_config = false;
    int m_dl_round = 0;
    int m_provisioned_version = 0;
    bool m_auto_download = false;
    bool m_auto_update = false;
    bool m_delete_sysimg = false;
    // A record that set_from_local has not met yet reads as a 10 GB persistent user image.
    int m_userimg_set_size = 10240;
    bool m_userimg_nopersist = false;
    MAVO::map<std::string, Property> m_properties;
};
