// Opening one desktop image on a connection for transfer, and closing it. Reads serve a gold
// image (or a matching cache I/O copy); writes land in a staging desktop owned by the
// uploader's Branch_upload_user, never in a live desktop.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/env_desktop.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/smart_file_record.h"
#include "mavo/vuser.h"
#include "smart_server.h"

// An open picks the image, stores its path and type in m_image_path and m_image_type, and answers
// with metadata; the close methods rely on those members and on m_layer_name. RAZ3 images are
// handled through m_zur, layered ones through m_disk. Both write opens go through prepare_staging,
// which locks the staging desktop, then reuses it, checks it out from the master or creates it. On
// close, move_layer_into can take an uploaded layer into the user's desktop; otherwise the upload
// stays in staging. The lock is kept in members, so it outlasts the request that took it, and
// close_desktop releases it.
static MAVO::Log_func flog("", "");

namespace {

// True for directories as well, and also false when the path cannot be reached for lack of
// permission.
bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Beside a client device's staging desktop, like its upload lock: the user whose finished
// upload it holds.
std::string staged_by_path(const std::string& staging_dir) { return staging_dir + ".staged-by"; }

// Adds one file to a reply as a header followed by its raw content. Fields for the head of the
// reply must be written before the first call, or they would land behind a file's data.
void append_record(MAVO::Smart::Msg& reply, const std::string& path, const std::string& data)
{
    reply << "__SPLIT__0\npath: " << path << "\n__DATA__\n" << data;
}

// A client's uuid names its staging directory: one plain path component.
bool is_client_uuid(const std::string& uuid)
{
    // is_safe_uuid lets the empty string through, but an empty name would not give the client a
    // directory of its own.
    return !uuid.empty() && is_safe_uuid(uuid);
}

}  // namespace

// Chooses between the desktop's own files and its cache copy, then builds the whole reply before
// sending. Until that send a failure can still be answered with failed(), with no half-sent reply
// before it.
int Smart_server::open_desktop_for_read()
{
    if (m_zur.is_open()) {
        flog.ss << "cannot open desktop while a desktop is open";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    const std::string name = m_request["desktop"];
    m_image_type = m_request["type"].empty() ? "raz3" : m_request["type"];
    if (MAVO::Session::check_name(name) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    // Outside bulk mode a name already held in m_open_desktop refuses the open, even for the same
    // desktop. Bulk connections may go from one desktop to the next.
    if (!m_open_desktop.empty() && !m_mode.is_bulk()) {
        flog.ss << "cannot open " << name << ", " << m_open_desktop << " is already open";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    MAVO::Session desktop(*m_user, name, false);
    // The requester learns why in words of its own request: the server's paths stay here.
    if (!desktop.exists()) {
        flog.ss << "Failed to get session " << *desktop;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, name + " is not here whole (no desktop or no top layer)", "");
    }
    m_open_desktop = name;
    // A gold has its own image directory; another desktop is served from its master's directory,
    // so what goes out is the gold image and not the user's changes.
    std::string imgdir = desktop.is_gold() ? desktop.imgdir() : desktop.master_dir();
    std::string dir = desktop.is_gold() ? desktop.dir() : desktop.master_dir();
    MAVO::Disk_image image(imgdir, dir);
    if (!image.valid()) {
        flog.ss << imgdir << " is not a valid image directory";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, name + " is no valid image", "");
    }
    std::string details = image.details();
    bool raz3 = m_image_type == "raz3";
    m_image_path = raz3 ? desktop.guest_img() : imgdir;
    // The cache copy is used only if it is valid and its details equal those of the real image; a
    // stale copy is logged and passed over, not treated as an error. imgdir and dir move along
    // with m_image_path because the layered branch loads m_disk from them.
    if (!desktop.cache_dir().empty()) {
        MAVO::Disk_image cache(desktop.cache_dir(), desktop.cache_dir());
        if (cache.valid() && cache.details() == details) {
            m_image_path = raz3 ? desktop.cache_dir() + "/GUEST.IMG" : desktop.cache_dir();
            imgdir = dir = desktop.cache_dir();
        } else {
            flog.ss << "cannot serve from cacheio, has " << cache.details() << ", not " << details;
            flog.log(PELOR_LOG_INFO);
        }
    }
    MAVO::Smart::Msg reply;
    if (raz3) {
        if (m_zur.open(m_image_path, MAVO::Raz3::MODE_READ) != 0 || !m_zur.is_valid()) {
            flog.ss << "failed to open " << m_image_path;
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        flog.ss << "open desktop: " << name << ", served from " << m_image_path << ", sig " << m_zur.signature();
        flog.log(PELOR_LOG_INFO);
        // A client that already holds an image names its signature, and a different one means its
        // blocks belong to another image. Without a signature there is nothing to compare. The
        // image is closed before the refusal, as an open m_zur would block the next open.
        const std::string& sig = m_request["signature"];
        if (!sig.empty() && sig != m_zur.signature()) {
            flog.ss << "mismatched image signature in " << m_image_path << ", client has " << sig;
            flog.log(PELOR_LOG_ERR);
            m_zur.close();
            return failed(-PELOR_ERR_SIGNATURE, "", "");
        }
        m_zur.serialize(reply);
    } else {
        m_disk.from_disk(imgdir, dir);
        if (!m_disk.valid()) {
            flog.ss << m_image_path << " is not a valid image directory";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        // The request asked for a layered image, and the file on disk decides: a RAZ3 image cannot
        // be served through the layered branch.
        if (m_disk.type() == "raz3") {
            flog.ss << m_image_path << " is RAZ3, should not be";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        m_disk.serialize(reply);
    }
    // Bulk connections get the image without the desktop's settings. For the others both steps
    // must succeed, the second being skipped when the first fails, and m_zur is closed before the
    // error is reported.
    if (!m_mode.is_bulk()) {
        std::string settings;
        int rv = load_gen_smbconf(desktop.master_dir(), reply);
        if (rv >= 0)
            rv = concatenate_settings(desktop, settings);
        if (rv < 0) {
            m_zur.close();
            return failed(rv, "", "");
        }
        append_record(reply, "settings.local", settings);
        flog.ss << "sending settings.local";
        flog.log(PELOR_LOG_INFO);
    }
    // For RAZ3 the serialized image header describes the image; a layered image sends its
    // mavo.gold as a record of its own.
    if (!raz3) {
        std::ostringstream gold;
        m_disk.write_mavo_gold(gold, "", "", 0);
        append_record(reply, "mavo.gold", gold.str());
        flog.ss << "sending " << name << " mavo.gold";
        flog.log(PELOR_LOG_INFO);
    }
    // The policy known to the desktop wins, then the one in its policy file. With neither, the
    // open still succeeds and the client gets an empty PELOR_POLICY.
    std::string policy = desktop.policy();
    if (!policy.empty()) {
        flog.ss << "read policy directly";
        flog.log(PELOR_LOG_INFO);
    } else if (file_exists(desktop.policy_path())) {
        flog.ss << "read policy uuid from settings.local.policy";
        flog.log(PELOR_LOG_INFO);
        MAVO::Env::File file(desktop.policy_path());
        policy = file.get_str("PELOR_POLICY");
    } else {
        flog.ss << "session policy path: " << desktop.policy_path() << " not found!";
        flog.log(PELOR_LOG_ERR);
    }
    flog.ss << "policy uuid=" << policy;
    flog.log(PELOR_LOG_INFO);
    std::ostringstream gpu;
    // Taken from the desktop's own directories, even when the image itself is served from the
    // cache copy.
    image.write_mavo_gold_gpu(gpu);
    append_record(reply, "mavo.gold.gpu", gpu.str());
    append_record(reply, "settings.local.policy", "PELOR_POLICY=\"" + policy + "\"\n");
    if (reply.send(m_socket) < 0)
        return -1;
    m_gold_uuid = desktop.get_env().get_str("MAVO_SESSION_UUID");
    return 0;
}

// Leaves a locked, loadable staging desktop and fills out with its owner, its directory and how it
// came about: is_new, checked_out, or neither when an existing one is continued. It sends no
// reply; for refusals over a competing upload m_staging_refusal holds the text for the caller to
// send. m_image_type must be set before the call.
int Smart_server::prepare_staging(const std::string& prefix, const std::string& name,
                                  const std::string& client_uuid, const std::string& op_id, Staging& out)
{
    const bool raz3 = m_image_type == "raz3";
    if (MAVO::chdir(MAVO::mc_user.home()) != 0)
        return -PELOR_ERR_SYSTEM;
    out.owner = std::make_unique<MAVO::Branch_upload_user>(client_uuid);
    if (!out.owner->is_valid())
        return -PELOR_ERR_SYSTEM;
    {
        // This session just yields the directory. The one used for the work is built further down,
        // after the lock is held and an old directory may have been removed.
        MAVO::Session probe(*out.owner, name, false);
        out.dir = probe.dir();
    }
    if (out.dir.empty()) {
        flog.ss << prefix << "no staging location for " << out.owner->User::name() << ":" << name;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    // One writer per staging desktop: a second upload would interleave with the first, and a
    // client device's would remove it (every device uploads under the one "tevo-uuid"). The
    // lock lies beside the directory, which a client device's upload removes and makes anew.
    std::string lock = out.dir + ".upload-lock";
    // A connection that already holds this lock must not take it again: flock belongs to the open
    // file, so a second open would conflict with the first even within one process. A different
    // staging desktop gives up the old lock first.
    if (lock != m_staging_lock_path) {
        if (m_staging_lock >= 0)
            ::close(m_staging_lock);
        // Cleared before the attempt, so a failure does not leave a path that claims a lock this
        // connection no longer has.
        m_staging_lock_path.clear();
        MAVO::mk_basedir_p(lock);
        // O_NOFOLLOW makes the open fail if the last component is a symbolic link. O_CLOEXEC keeps
        // the descriptor out of programs started later, which would otherwise hold the lock after
        // it is closed here.
        m_staging_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // LOCK_NB refuses at once instead of making the client wait for the other upload. A lock
        // file that cannot be opened is reported in the same way.
        if (m_staging_lock < 0 || flock(m_staging_lock, LOCK_EX | LOCK_NB) != 0) {
            m_staging_refusal = "staging desktop " + name + " is being uploaded by another connection";
            flog.ss << prefix << "staging desktop " << out.owner->User::name() << ":" << name
                    << " is being uploaded by another connection";
            flog.log(PELOR_LOG_ERR);
            if (m_staging_lock >= 0)
                ::close(m_staging_lock);
            m_staging_lock = -1;
            return -PELOR_ERR_IMAGE_UPLOADING;
        }
        m_staging_lock_path = lock;
    }
    if (client_uuid.find("tevo-uuid") != std::string::npos) {
        // Every device uploads under the one "tevo-uuid", and a desktop of a gold bears the
        // gold's name: a finished upload that nothing has taken yet may be another user's.
        // That one is kept and this upload refused; the same user's newer upload replaces
        // their own, and a staging desktop that was taken leaves no owner behind.
        const std::string owner_file = staged_by_path(out.dir);
        if (MAVO::is_directory(out.dir)) {
            std::string by;
            {
                std::ifstream in(owner_file);
                // A missing or empty file leaves the name empty, which means no finished upload is
                // waiting and the directory may be replaced.
                std::getline(in, by);
            }
            if (!by.empty() && by != m_user->name()) {
                flog.ss << prefix << "staging desktop " << out.owner->User::name() << ":" << name
                        << " holds the upload of " << by << " that nothing has taken yet, refusing the upload of "
                        << m_user->name();
                flog.log(PELOR_LOG_ERR);
                std::string user, org;
                MAVO::Util::separate_org(m_user->name(), user, org);
                m_reporter.put("MAVO Message", "error",
                               "user=" + user + "|user_org=" + org + "|peer_uuid=" + m_peer_uuid + "|desktop=" + name +
                                   "|upload refused: the staged upload of " + by + " has not been taken yet");
                // The client learns that an upload is waiting, but not whose; that name goes to
                // the log and the reporter.
                m_staging_refusal = "staging desktop " + name + " holds an upload that nothing has taken yet";
                ::close(m_staging_lock);
                // This connection will not write here, so the lock must not keep others out.
                // Descriptor and path are reset together, because an equal path is taken as proof
                // that the lock is held.
                m_staging_lock = -1;
                m_staging_lock_path.clear();
                return -PELOR_ERR_IMAGE_UPLOADING;
            }
            // What is left is the same user's earlier upload or one without an owner. Removing it
            // makes a tevo upload start from the master or from nothing, never from leftovers; the
            // owner file goes too and is written again when an upload finishes.
            MAVO::Sys::rmdir(out.dir);
        }
        ::unlink(owner_file.c_str());
    }
    MAVO::Session staging(*out.owner, name, false);
    m_image_path = raz3 ? out.dir + "/GUEST.IMG" : out.dir;
    // An existing staging desktop is continued as it is, which lets a client that is not a tevo
    // device go on with an interrupted upload.
    if (!staging.exists()) {
        // The MC user's desktop of the same name is the base for the upload when there is one;
        // without it the name counts as new.
        MAVO::Session master(MAVO::mc_user, name, false);
        if (master.exists()) {
            flog.ss << prefix << *master << " exists, checking it out";
            flog.log(PELOR_LOG_INFO);
            int rv = master.checkout_no_new_layer(staging, op_id);
            if (rv < 0)
                return rv;
            // A RAZ3 checkout copies the image and the settings only; without the gold's
            // metadata the staging directory would not load as an image.
            if (raz3 && !file_exists(out.dir + "/mavo.gold") &&
                MAVO::Sys::copy_file(master.dir() + "/mavo.gold", out.dir + "/mavo.gold", nullptr) != 0)
                return -PELOR_ERR_COPY;
            // Tells staged_layer_size that a layer found here came from the master and not from
            // the client.
            out.checked_out = true;
        } else {
            out.is_new = true;
            flog.ss << prefix << "uploading a new " << m_image_type << " desktop " << name;
            flog.log(PELOR_LOG_INFO);
            int rv = staging.update_gold_flags(1, staging.storlocprefix());
            if (rv < 0)
                return rv;
            // The blank RAZ3 image is a placeholder: open_desktop_for_write replaces its header
            // with the client's when is_new is set.
            if (raz3 && (rv = MAVO::Disk_image::create(m_image_path, "64G", m_image_type)) < 0)
                return rv;
            // A RAZ3 image needs its metadata too: without it the directory is no image at all.
            if (MAVO::Disk_image::create_new_mavo_gold(out.dir, m_image_type) < 0)
                return -PELOR_ERR_SYSTEM;
        }
    }
    // Last check for all three ways of getting here, whether continued, checked out or new, so
    // callers can load the directory without testing it again.
    MAVO::Disk_image image(out.dir, out.dir);
    if (!image.valid()) {
        flog.ss << prefix << out.dir << " is not a valid disk image";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    return 0;
}

// Records the model sent with an upload. Without a model the file is left alone and the call
// succeeds, so an earlier entry survives.
int Smart_server::write_gold_gpu(const std::string& prefix, const std::string& dir, const std::string& gpu_model)
{
    if (gpu_model.empty()) {
        flog.ss << prefix << dir << " no need gpu!";
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    std::string path = dir + "/mavo.gold.gpu";
    std::string is_gpu = "yes";
    if (file_exists(path)) {
        // The old is_gpu value has to be read before the stream below truncates the file. Without
        // an old file it is "yes".
        MAVO::Env::File old(path);
        is_gpu = old.get_str("is_gpu");
    }
    std::ofstream out(path, std::ios::trunc);
    if (out)
        out << "is_rud=\"yes\"\nis_gpu=\"" << is_gpu << "\"\ngpu_vid=\"\"\ngpu_pid=\"\"\ngpu_model=" << gpu_model
            << "\n";
    // Catches both a file that could not be opened and data that could not be written, since
    // either leaves the stream in a failed state.
    if (!out.flush()) {
        flog.ss << prefix << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

// Tells how many bytes of the requested layer are already in staging, sent as header_size. If the
// named layer is there with 4096 bytes the answer is 4096, and 0 if it is not there. m_disk must
// be loaded, as requests without a version are answered from it.
int64_t Smart_server::staged_layer_size(const Staging& staging)
{
    int version = m_request.as_int("version");
    // Senders that name no layer continue the staging image's newest one.
    if (version < 1)
        return std::stoll(m_disk.head_size());
    std::string path = staging.dir + "/" + MAVO::Disk_image::layer_name(version);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // A layer this open's checkout put there is the master's, no prefix of the client's.
    if (staging.checked_out) {
        // Reporting the copy's size would count the master's bytes as already uploaded. It is
        // deleted, so the client's layer starts at 0.
        flog.ss << "removing " << path << ", a copy of the master's layer";
        flog.log(PELOR_LOG_INFO);
        MAVO::unlink(path);
        return 0;
    }
    return static_cast<int64_t>(st.st_size);
}

// Prepares staging, opens the image, writes the files sent along and answers with the state the
// client continues from. The staging lock is still held on return, until close_desktop, so no
// other connection can write in between.
int Smart_server::open_desktop_for_write()
{
    if (m_zur.is_open()) {
        flog.ss << "cannot open desktop while a desktop is open";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    const std::string name = m_request["desktop"];
    const std::string client_uuid = m_request["client_uuid"];
    const std::string op_id = m_request["op_id"];
    const std::string gpu_model = m_request["gpu_model"];
    m_image_type = m_request["type"].empty() ? "raz3" : m_request["type"];
    bool raz3 = m_image_type == "raz3";
    // Both become paths before anything is built, opened or removed.
    if (MAVO::Session::check_name(name) != 0 || !is_client_uuid(client_uuid)) {
        flog.ss << "refusing open_desktop_for_write of '" << MAVO::Log::printable(name) << "' for client '"
                << MAVO::Log::printable(client_uuid) << "'";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    Staging staged;
    // A text left by an earlier refusal would otherwise be sent with an unrelated error.
    m_staging_refusal.clear();
    if (int rv = prepare_staging("", name, client_uuid, op_id, staged); rv < 0)
        return failed(rv, m_staging_refusal, "");
    const std::string& dir = staged.dir;
    if (!raz3) {
        m_disk.from_disk(m_image_path, m_image_path);
    } else {
        // Opening for writing is also what close_desktop later takes as the sign of an upload.
        if (m_zur.open(m_image_path, MAVO::Raz3::MODE_READ_WRITE) != 0 || !m_zur.is_valid()) {
            flog.ss << "failed to open " << m_image_path;
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        MAVO::Raz3 client;
        client.deserialize(m_request);
        // A new image has no identity yet and takes over the client's header. An existing one must
        // carry the client's signature, or blocks of two different images would be mixed in one
        // file.
        if (staged.is_new) {
            m_zur.update_on_disk(client);
        } else if (client.signature() != m_zur.signature()) {
            flog.ss << "mismatched image signature in " << m_image_path << ", should be: " << m_zur.signature();
            flog.log(PELOR_LOG_ERR);
            m_zur.close();
            return failed(-PELOR_ERR_SIGNATURE, "", "");
        }
    }
    flog.ss << "open_desktop: " << name << " from branch " << client_uuid << " uploaded into " << m_image_path;
    flog.log(PELOR_LOG_INFO);
    m_open_desktop = name;
    for (const MAVO::Util::Map& record : m_request.inner()) {
        int rv = MAVO::Smart::write_file_record(dir, record, "");
        // This code is answered with an error reply; another negative result ends the request with
        // -1 and no reply from here.
        if (rv == -PELOR_ERR_SYSTEM)
            return failed(rv, "", "");
        if (rv < 0)
            return -1;
    }
    if (write_gold_gpu("", dir, gpu_model) < 0)
        return -1;
    MAVO::Smart::Msg reply;
    // Three answers: a new RAZ3 image reports its size, a known one its full header, and a layered
    // image how much of the wanted layer is already staged.
    if (raz3 && staged.is_new)
        reply << "is_new: true\nsize: " << m_zur.size() << "\n";
    else if (raz3)
        m_zur.serialize(reply);
    else
        reply << "header_size: " << staged_layer_size(staged) << "\n";
    if (reply.send(m_socket) < 0)
        return -1;
    MAVO::Session staging(*staged.owner, name, false);
    // Kept for close_desktop, which names it in the report of a finished upload.
    m_gold_uuid = staging.get_env().get_str("MAVO_SESSION_UUID");
    return 0;
}

// The layered upload under a command of its own: the type is fixed to qcow2, and replies carry the
// command name. Its counterpart is close_ufs_desktop, which moves the layer into the user's
// desktop.
int Smart_server::open_ufs_desktop_for_write()
{
    static const std::string cmd = "open_ufs_desktop_for_write";
    static const std::string prefix = "[" + cmd + "] ";
    const std::string name = m_request["desktop"];
    const std::string client_uuid = m_request["client_uuid"];
    // Set before prepare_staging, which reads it: with this type m_image_path becomes the staging
    // directory and not a GUEST.IMG inside it.
    m_image_type = "qcow2";
    if (MAVO::Session::check_name(name) != 0 || !is_client_uuid(client_uuid)) {
        flog.ss << prefix << "refusing desktop '" << MAVO::Log::printable(name) << "' for client '"
                << MAVO::Log::printable(client_uuid) << "'";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", cmd);
    }
    Staging staged;
    m_staging_refusal.clear();
    if (int rv = prepare_staging(prefix, name, client_uuid, m_request["op_id"], staged); rv < 0)
        return failed(rv, m_staging_refusal, cmd);
    m_disk.from_disk(staged.dir, staged.dir);
    m_open_desktop = name;
    flog.ss << prefix << "open_desktop: " << name << " from branch " << client_uuid << " uploaded into "
            << m_image_path;
    flog.log(PELOR_LOG_INFO);
    if (write_gold_gpu(prefix, staged.dir, m_request["gpu_model"]) < 0)
        return failed(-PELOR_ERR_SYSTEM, "", cmd);
    MAVO::Session staging(*staged.owner, name, false);
    m_gold_uuid = staging.get_env().get_str("MAVO_SESSION_UUID");
    return success("", cmd) < 0 ? -1 : 0;
}

// Points the uploaded layer at the backing file in the gold's directory, moves it with its
// mavo.gold.gpu into the target and removes the staging directory. Sends no reply; a negative
// result is for the caller to report. With keep_head the uuid pair in the layer's header survives
// the change of backing file.
int Smart_server::move_layer_into(const std::string& prefix, MAVO::Session& staging, MAVO::Session& target,
                                  bool keep_head)
{
    const std::string desktop = m_request["desktop"];
    std::string source = staging.dir() + "/" + m_layer_name;
    // With an empty name the source path would be the staging directory itself, so nothing may be
    // moved.
    if (m_layer_name.empty()) {
        flog.ss << prefix << "no layer was uploaded into " << staging.dir();
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_COPY;
    }
    // GUEST.IMG is moved as it is; layers under other names have a backing file whose recorded
    // path may not fit this server.
    if (m_layer_name != "GUEST.IMG") {
        std::string backing;
        if (MAVO::Disk_image::query_backing_file(source, backing) != 0) {
            flog.ss << prefix << "backing file query failed for " << source;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_COPY;
        }
        // Splits at the last slash: "/x/win10/base" gives "/x/win10" and "base". A path without a
        // slash gives an empty directory, which differs from the gold's, so the layer is rebased
        // as well.
        size_t slash = backing.rfind('/');
        std::string backing_dir = slash == std::string::npos ? "" : backing.substr(0, slash);
        std::string backing_base = slash == std::string::npos ? backing : backing.substr(slash + 1);
        flog.ss << prefix << "bakcing file dir is " << backing_dir;
        flog.log(PELOR_LOG_DBG);
        flog.ss << prefix << "bakcing file basename is " << backing_base;
        flog.log(PELOR_LOG_DBG);
        std::string location_dir;
        std::string gold_dir =
            MAVO::Util::gold_storage_location(desktop, location_dir) + "/mavo-orgs/org-0/gold/" + desktop;
        if (backing_dir != gold_dir) {
            // Rebasing rewrites the layer's header, and with it the uuid pair kept there.
            std::string start, end;
            // Must come before change_backing_store, since the pair can no longer be read from the
            // header afterwards.
            if (keep_head && MAVO::Session::obtain_one_qcow2_head_base_file(start, end, source) != 0) {
                flog.ss << prefix << "obtain file " << source << " uuid chain failed";
                flog.log(PELOR_LOG_ERR);
                return -PELOR_ERR_SYSTEM;
            }
            // Just the directory changes; the backing file keeps its name and is expected under
            // that name in the gold's directory.
            std::string now = gold_dir + "/" + backing_base;
            if (MAVO::Disk_image::change_backing_store(source, now) != 0) {
                flog.ss << prefix << "change backing file failed for " << source;
                flog.log(PELOR_LOG_ERR);
                return -PELOR_ERR_COPY;
            }
            if (keep_head && MAVO::Session::fill_qcow2_head_base_file(start, end, source) != 0) {
                flog.ss << prefix << "fill file " << source << " uuid chain failed";
                flog.log(PELOR_LOG_ERR);
                return -PELOR_ERR_SYSTEM;
            }
            flog.ss << prefix << source << " previous backing file is " << backing;
            flog.log(PELOR_LOG_DBG);
            flog.ss << prefix << source << " current backing file is " << now;
            flog.log(PELOR_LOG_DBG);
        }
    }
    for (const std::string& file : {m_layer_name, std::string("mavo.gold.gpu")}) {
        std::string from = staging.dir() + "/" + file;
        std::string to = target.imgdir() + "/" + file;
        // rename works within one file system only, so staging and the target's image directory
        // have to share one. A file of the same name in the target is replaced.
        if (::rename(from.c_str(), to.c_str()) != 0) {
            flog.ss << prefix << "failed to rename " << from << " to " << to;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_COPY;
        }
        flog.ss << prefix << "rename " << from << " to " << to;
        flog.log(PELOR_LOG_DBG);
    }
    MAVO::Sys::rmdir(staging.dir());
    return 0;
}

// Ends a read or an upload. A RAZ3 image needs an open m_zur; a layered one has nothing to close
// and acts just on the upload flag. A tevo upload is also recorded and reported, and the staging
// lock is dropped before the reply.
int Smart_server::close_desktop()
{
    bool upload = m_request.as_bool("upload");
    std::string desktop = m_request["desktop"];
    if (m_image_type == "raz3") {
        if (!m_zur.is_open()) {
            flog.ss << "must first open_desktop";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        if (m_zur.is_writable()) {
            flog.ss << "upload of " << m_image_path << " completed";
            flog.log(PELOR_LOG_NOTE);
            // A RAZ3 upload closes with no fields at all: the image open for writing is what
            // says an upload ends, and a client device's must be reported like its qcow2 one.
            upload = true;
            if (desktop.empty())
                desktop = m_open_desktop;
        }
        m_zur.close();
    } else if (upload) {
        const std::string client_uuid = m_request["client_uuid"];
        MAVO::Disk_image uploaded;
        // The final metadata comes with the close request and goes into the staging directory,
        // which is what m_image_path names for a layered image.
        if (uploaded.deserialize(m_request) < 0 || uploaded.store_mavo_gold(m_image_path + "/mavo.gold") < 0)
            return failed(-PELOR_ERR_SYSTEM, "", "");
        // A tevo device's layered upload is taken into the user's own desktop right away. Other
        // modes leave it in staging.
        if (m_mode.is_tevo()) {
            if (MAVO::Session::check_name(desktop) != 0 || !is_client_uuid(client_uuid) ||
                MAVO::chdir(MAVO::mc_user.home()) != 0)
                return failed(-PELOR_ERR_SYSTEM, "", "");
            MAVO::Branch_upload_user owner(client_uuid);
            MAVO::Session staging(owner, desktop, false);
            if (!owner.is_valid() || !staging.exists()) {
                flog.ss << "desktop " << owner.User::name() << ":" << desktop << " does not exist";
                flog.log(PELOR_LOG_ERR);
            } else {
                MAVO::Session target(*m_user, desktop, false);
                if (int rv = move_layer_into("", staging, target, false); rv < 0)
                    return failed(rv, "", "");
            }
        }
    }
    if (m_mode.is_tevo() && upload) {
        // A staged upload that this close did not take into the user's desktop waits for its
        // reader: whose it is keeps another user's upload from replacing it.
        const std::string staged = m_image_type == "raz3" ? m_image_path.substr(0, m_image_path.rfind('/')) : m_image_path;
        // For RAZ3 the file name is cut off first: "win10/GUEST.IMG" gives "win10". After
        // move_layer_into the directory is gone, so no owner is recorded for an upload that has
        // been taken.
        if (!staged.empty() && MAVO::is_directory(staged)) {
            // prepare_staging reads this line at the next upload and compares it with the name of
            // that upload's user.
            std::ofstream out(staged_by_path(staged), std::ios::trunc);
            out << m_user->name() << "\n";
            if (!out.flush()) {
                flog.ss << "cannot record the owner of " << staged;
                flog.log(PELOR_LOG_ERR);
            }
        }
        std::string user;
        std::string org;
        MAVO::Util::separate_org(m_user->name(), user, org);
        m_reporter.put("TEVO Image Update", "info",
                       "user=" + user + "|user_org=" + org + "|gold_uuid=" + m_gold_uuid + "|peer_uuid=" + m_peer_uuid +
                           "|desktop=" + desktop);
    }
    // The upload is over: another connection may write into the staging desktop now.
    if (m_staging_lock >= 0) {
        ::close(m_staging_lock);
        // The path is cleared with the descriptor; left in place, it would make prepare_staging
        // skip locking on this connection's next upload of the same desktop.
        m_staging_lock = -1;
        m_staging_lock_path.clear();
    }
    return send_success();
}

// Finds the staging desktop again from the request's client_uuid and desktop, so both are checked
// as strictly as at the open. The layer to move is the one in m_layer_name.
int Smart_server::close_ufs_desktop()
{
    static const std::string cmd = "close_ufs_desktop";
    static const std::string prefix = "[" + cmd + "] ";
    const std::string desktop = m_request["desktop"];
    const std::string client_uuid = m_request["client_uuid"];
    if (MAVO::Session::check_name(desktop) != 0 || !is_client_uuid(client_uuid)) {
        flog.ss << prefix << "refusing desktop '" << MAVO::Log::printable(desktop) << "' for client '"
                << MAVO::Log::printable(client_uuid) << "'";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", cmd);
    }
    if (MAVO::chdir(MAVO::mc_user.home()) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", cmd);
    MAVO::Branch_upload_user owner(client_uuid);
    MAVO::Session staging(owner, desktop, false);
    MAVO::Session target(*m_user, desktop, false);
    if (!owner.is_valid() || !staging.exists()) {
        flog.ss << prefix << "desktop " << owner.User::name() << ":" << desktop << " does not exist";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", cmd);
    }
    // Passes keep_head as true, unlike close_desktop, so the uuid pair in the layer's header is
    // read before a rebase and written back after it.
    if (int rv = move_layer_into(prefix, staging, target, true); rv < 0)
        return failed(rv, "", cmd);
    return send_success();
}

// Reads a file made of a uuid list, an ampersand and the data. Returns 0 and fills both arguments
// when the peer is listed, -1 when there is no file, and 1 when it cannot be read or holds nothing
// for this peer; in the last two cases the arguments stay untouched.
int Smart_server::analysis_img_del_file(std::string& uuid, std::string& data)
{
    std::string path = MAVO::mc_user.home() + "/.mavo/img_del";
    if (!file_exists(path))
        return -1;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        flog.ss << "fopen(" << path << ") failed";
        flog.log(PELOR_LOG_ERR);
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first ampersand separates the parts; later ones belong to the data. A file without one
    // is left in place.
    size_t amp = text.find('&');
    if (amp == std::string::npos)
        return 1;
    std::string list = text.substr(0, amp);
    std::string del = text.substr(amp + 1);
    // The peer's uuid must stand in the list as a whole identifier: "ab" is not in "cab-1".
    auto ident = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    bool named = false;
    // find reports an empty string as present in any list, so a peer without a uuid must not get
    // as far as the search.
    if (!m_peer_uuid.empty()) {
        // A rejected hit does not end the search: for "ab" in "cab-1,ab" the hit at 1 fails
        // because of the "c" before it, and the one at 6 is accepted, with a comma before it and
        // the end of the list after it.
        for (size_t at = list.find(m_peer_uuid); at != std::string::npos; at = list.find(m_peer_uuid, at + 1)) {
            size_t end = at + m_peer_uuid.size();
            if ((at == 0 || !ident(list[at - 1])) && (end == list.size() || !ident(list[end]))) {
                named = true;
                break;
            }
        }
    }
    if (!named || del.empty())
        return 1;
    // The caller gets the whole list, not just the uuid that matched.
    uuid = list;
    data = del;
    flog.ss << "read branch_del file deldata:" << del << "uuid:" << list;
    flog.log(PELOR_LOG_INFO);
    // The content is handed out once: the first listed peer to ask takes it, and later calls
    // return -1 until the file is written again. The file is kept on every earlier return.
    MAVO::unlink(path);
    return 0;
}
