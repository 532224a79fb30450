// A desktop download as the worker runs it: application layers, the image (or only the
// desktop's files when the peer-to-peer distributor brings the image), the settings files and
// ".session-info", then the hand-over to the distributor.
#pragma once

#include <string>

#include "mavo/smart_client.h"
#include "mavo/smart_socket.h"

class Mavotevod;
class Desktop;

class Tevo_image_download {
public:
    Tevo_image_download(MAVO::Smart::Socket& socket, const std::string& name, MAVO::Smart::Client& session,
                        Mavotevod& daemon, Desktop& desktop, bool require_image_download, std::string tevouuid,
                        std::string user);

    int run();
    // The new settings files in place of the old; one a server did not send again disappears.
    int finalize_gold_files();
    // The image's metadata that this run's open wrote as ".dl" ("mavo.gold", "mavo.gold.gpu")
    // put in place: 0, or -1 when a rename fails.
    int commit_image_metadata();
    void update_session_info_flags();

    // Where the service account keeps a desktop's download scratch and its gold.
    static std::string scratch_gold_dir(const std::string& name);
    static std::string master_gold_dir(const std::string& name);

private:
    int app_layers(const std::string& home);
    int hand_over_to_p2p();

    MAVO::Smart::Socket& m_socket;
    std::string m_name;
    MAVO::Smart::Client& m_session;
    Mavotevod& m_daemon;
    Desktop& m_desktop;
    bool m_require_image_download;
    std::string m_tevouuid;
    // The remote user's name when the job started.
    std::string m_user;
};
