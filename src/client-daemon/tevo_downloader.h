// The one job the client-device daemon's worker thread runs: a desktop download, a desktop
// upload, or a sync of the user's documents, each on a server connection of its own.
#pragma once

#include <string>

#include "mavo/smart_client.h"

class Mavotevod;
class Desktop;

class Tevo_downloader {
public:
    enum mode_t { DOWNLOAD = 0, UPLOAD = 1, USER_DATA = 2 };

    explicit Tevo_downloader(Mavotevod& daemon) : m_daemon(&daemon) {}

    void set_mode(mode_t mode) { m_mode = mode; }
    void set_desktop(Desktop* desktop) { m_desktop = desktop; }
    // Credentials and settings only: the copy never takes the daemon's connection.
    void set_smart(const MAVO::Smart::Client& smart) { m_smart = smart; }
    void set_require_image_download(bool on) { m_require_image_download = on; }
    void set_tevouuid(std::string uuid) { m_tevouuid = std::move(uuid); }
    // What the job reads of the daemon, taken when it starts: the main thread may log another
    // user in, or move its documents directory, while the job runs.
    void set_user(const std::string& name) { m_user_name = name; }
    void set_docdir(const std::string& dir) { m_docdir = dir; }
    mode_t get_mode() const { return m_mode; }
    Desktop* get_desktop() const { return m_desktop; }
    bool get_require_image_download() const { return m_require_image_download; }
    const std::string& get_tevouuid() const { return m_tevouuid; }

    // The thread body; the daemon learns of its end through `worker_done`.
    void operator()();

private:
    void run_job();
    // Modes 0 and 1.
    void run_desktop_job();

    mode_t m_mode = DOWNLOAD;
    Mavotevod* m_daemon;
    Desktop* m_desktop = nullptr;
    MAVO::Smart::Client m_smart;
    bool m_require_image_download = false;
    std::string m_tevouuid;
    std::string m_user_name;
    std::string m_docdir;
};
