// Settings for the nodes that do not share the service account's files (isolated gateways
// and arbiters): the console-global and cluster settings with the custom scripts in one
// "global_settings" message, and the notice that "mavo-custom.zip" was rebuilt.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cm.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

constexpr off_t max_script_size = 131072;

bool wants_settings(const Node& node)
{
    return node.isolated_gateway || node.role == "arbiter" || node.role == "cb_arbiter";
}

// zip runs in the service home without moving the whole process there.
class Zip_launcher : public MAVO::Sys::Launcher {
public:
    explicit Zip_launcher(std::string dir) : Launcher("/usr/bin/zip"), m_dir(std::move(dir)) {}
    int child_preparation() override { return chdir(m_dir.c_str()) == 0 ? 0 : -1; }

private:
    std::string m_dir;
};

// Appends a record per script of dir; 0, or -1 when an entry could not be read.
int load_scripts(const std::string& dir, std::ostream& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        MAVO::log.printf(PELOR_LOG_ERR, "opendir %s failed: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    int rc = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "stat %s failed: %s", path.c_str(), strerror(errno));
            rc = -1;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        if (st.st_size > max_script_size) {
            MAVO::log.printf(PELOR_LOG_NOTE, "no synching %s, it is larger than %ld", path.c_str(),
                             long(max_script_size));
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to read from %s", path.c_str());
            rc = -1;
            continue;
        }
        std::ostringstream content;
        content << in.rdbuf();
        std::string text = content.str();
        out << "__SPLIT__0\npath: mavo-scripts/" << name << "\n__DATA__\n" << text.substr(0, text.find('\0'));
    }
    closedir(d);
    return rc;
}

// The text of "global_settings": 0, or -1 when it cannot be made (nothing is sent then).
int read_settings_for_gateways(std::string& out)
{
    std::ostringstream text;
    if (MAVO::Env::global_settings_for_gateway(text) < 0)
        return -1;
    std::string scripts = MAVO::mc_user.home() + "/mavo-scripts";
    struct stat st;
    if (stat(scripts.c_str(), &st) == 0 && load_scripts(scripts, text) < 0)
        return -1;
    out = text.str();
    return 0;
}

}  // namespace

void Cm::send_settings_to_servers() { send_settings_to_servers(nullptr); }

void Cm::send_settings_to_servers(Node* only)
{
    // The scripts are on the volume: read on a look thread, sent from the main thread. Each
    // push is numbered, so that a node never gets an older text after a newer one.
    const uint64_t seq = ++m_settings_push_seq;
    auto text = std::make_shared<std::string>();
    const Slot_t slot = only ? only->id : Slot_t(-1);
    const Session_id_t id = only ? only->session_id : 0;
    after_reads([this, slot, id] { return slot < 0 || (node_exists(slot) && get_node(slot)->session_id == id); },
                [text] { return read_settings_for_gateways(*text); },
                [this, text, seq, slot](int rc) {
                    auto push = [&](Node& node) {
                        if (rc == 0 && seq > node.settings_seq) {
                            node.settings_seq = seq;
                            send_settings_to_one_server(node, *text);
                        }
                    };
                    if (rc == -PELOR_ERR_TIMEOUT)
                        MAVO::log.printf(PELOR_LOG_WARN, "settings for gateways and arbiters not sent: the scripts "
                                                         "were not read in time");
                    if (slot >= 0) {
                        Node& node = *get_node(slot);
                        push(node);
                        // The customisation notice follows the settings, as on registration it did.
                        notify_mavo_custom_changed(&node);
                        return;
                    }
                    for (auto& [at, node] : m_nodes)
                        if (wants_settings(node))
                            push(node);
                });
}

void Cm::send_settings_to_one_server(Node& node, const std::string& text)
{
    MAVO::log.printf(PELOR_LOG_INFO, "sending settings to %s", *node);
    Msg msg(*this);
    msg << "mavo_cmd: global_settings\n" << text;
    msg.send(node.id, 0);
}

void Cm::mavo_custom_update()
{
    // The directory, the archive and zip are all on the volume: a look thread checks and rebuilds,
    // the main thread sends the notice. One check at a time; the tracker is the look's alone
    // meanwhile (the posts order its uses).
    if (m_custom_looking)
        return;
    m_custom_looking = true;
    const std::weak_ptr<int> alive = m_lifetime;
    boost::asio::post(m_look_pool.ios(), [this, alive] {
        const bool rebuilt = rebuild_custom_archive();
        boost::asio::post(m_main_ios, [this, alive, rebuilt] {
            if (!alive.lock())
                return;
            m_custom_looking = false;
            if (rebuilt)
                notify_mavo_custom_changed(nullptr);
        });
    });
}

bool Cm::rebuild_custom_archive()
{
    if (!m_custom_scripts.exists())
        return false;
    bool have_archive = access(m_custom_archive.c_str(), F_OK) == 0;
    if (have_archive) {
        if (!m_custom_scripts.has_changed())
            return false;
        MAVO::log.printf(PELOR_LOG_NOTE, "mavo-custom has changed");
    }
    std::string home = MAVO::mc_user.home();
    struct stat st;
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        MAVO::log.printf(PELOR_LOG_ERR, "chdir %s failed: %s", home.c_str(), strerror(errno ? errno : ENOTDIR));
        return false;
    }
    if (have_archive && unlink(m_custom_archive.c_str()) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "unlink mavo-custom.zip failed: %s", strerror(errno));
        return false;
    }
    Zip_launcher zip(home);
    zip.push(MAVO::log.level_info() ? "-v" : "-q");
    zip.push("-r");
    zip.push("mavo-custom.zip");
    zip.push("mavo-custom");
    int fds[3] = {-1, 2, 2};
    pid_t pid = zip.launch(fds, 3);
    if (pid < 0 || MAVO::Sys::waitpid(pid) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "zip -r mavo-custom.zip mavo-custom failed");
        return false;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "updated mavo-custom.zip");
    m_custom_scripts.update();
    return true;
}

void Cm::notify_mavo_custom_changed(Node* only)
{
    for (auto& [slot, node] : m_nodes)
        if (only ? &node == only : wants_settings(node)) {
            Msg msg(*this);
            msg << "mavo_cmd: update_mavo_custom\n";
            msg.send(slot, 0);
        }
}
