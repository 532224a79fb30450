/*
 * Runs qemu-img's snapshot command on a desktop's disk images and turns the text it prints into
 * tags. That text passes through listing_lines and snapshot_tags, and the callers then search the
 * tags, merge them, or join them with "#" for stdout. The user image operations take their paths
 * from m_plain_session and can open encrypted images through a Luks_secret, which has to stay
 * alive while qemu-img runs. The server VM operation scans m_session's image directory, keeps the
 * disks that the settings name and, once its arguments are accepted, records the outcome in
 * m_status as well as in its return value.
 */
#include "snapshots.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "mavo_img.h"
#include "user_image.h"

namespace {

// Builds the command text for the log only, with no quoting, so an argument that contains a space
// can't be told apart from two. For an encrypted image the text shows the path of the key file,
// not the key.
std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const auto& a : args)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

// The listing's lines as read in pieces of at most 254 characters.
std::vector<std::string> listing_lines(const std::string& listing)
{
    std::vector<std::string> lines;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        // Only a line longer than 254 characters is cut: 600 characters become pieces of 254, 254
        // and 92, while exactly 254 stay whole. Each piece counts as a line for callers that go by
        // line position.
        while (line.size() > 254) {
            lines.push_back(line.substr(0, 254));
            line.erase(0, 254);
        }
        lines.push_back(line);
    }
    return lines;
}

// Adds no newline, and flushes at once so that a process reading the output through a pipe doesn't
// wait for the buffer to fill.
void print(const std::string& text)
{
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// The snapshot switch of an operation word; "" for a word the operation does not know.
std::string snap_switch(const std::string& word, bool server_vm)
{
    if (word == "create")
        return "-c";
    if (word == "delete")
        return "-d";
    // The same switch has a different word on each side: a server VM knows "revert" and refuses
    // "apply", a user image the other way round. "list" is likewise a word for server VMs only.
    if (word == (server_vm ? "revert" : "apply"))
        return "-a";
    if (server_vm && word == "list")
        return "-l";
    return "";
}

// One listing of the user or delta image; 0, or -2 when qemu-img could not be run or failed
// (a failed listing is no empty one).
int list_tags(const std::vector<std::string>& args, const std::string& path, std::vector<std::string>& tags)
{
    img_say(PELOR_LOG_DBG, "cmd: " + joined(args));
    std::string output;
    const int status = MAVO::Disk_image::exec_qemu_img(args, &output);
    // Any status but 0 is a failure here. A negative one means the command could not be run, so
    // errno explains it; a positive one is qemu-img's own exit status. `tags` is replaced on
    // success and left untouched on failure.
    if (status != 0) {
        img_say(PELOR_LOG_ERR, "popen qeum-img snapshot -l " + path + " failed: " +
                               (status < 0 ? strerror(errno) : "exit status " + std::to_string(status)));
        return -2;
    }
    tags = snapshot_tags(output);
    return 0;
}

// The arguments listing `path`, through the key when the image is encrypted.
std::vector<std::string> listing_args(const std::string& path, const Luks_secret* secret)
{
    // An encrypted image has to be named by --image-opts, because a bare path has no place for the
    // key reference. The strings are copies, but they name the key file, so `secret` must outlive
    // the qemu-img run. -U opens the image shared, which lets the listing work while another
    // process holds the lock.
    if (secret)
        return {"snapshot", "--object", secret->object(), "--image-opts", encrypted_image_opts(path), "-l", "-U"};
    return {"snapshot", "-l", "-U", path};
}

}  // namespace

void list_image_files(const std::string& dir, std::vector<std::string>& names)
{
    if (dir.empty()) {
        img_say(PELOR_LOG_WARN, "imgfile dir is empty");
        return;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        img_say(PELOR_LOG_WARN, "imgfile dir is not dir");
        return;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        img_say(PELOR_LOG_WARN, "failed to open imgfile dir");
        return;
    }
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // The search starts from the first dot, not the last, so "DISK2.IMG" matches while
        // "USER.IMG.part-x" and "A.B.IMG" do not. Half-written scratch images are kept out of the
        // list this way.
        const size_t dot = name.find('.');
        if (dot != std::string::npos && name.compare(dot, std::string::npos, ".IMG") == 0)
            names.push_back(name);
    }
    closedir(d);
}

std::vector<std::string> snapshot_tags(const std::string& listing)
{
    std::vector<std::string> tags;
    const auto lines = listing_lines(listing);
    // Rows start at index 2, after the title and the column headings. A row such as "1 base ..."
    // gives "base"; a row with fewer than two fields is dropped, and a listing of two lines or
    // fewer gives no tags.
    for (size_t i = 2; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string id, tag;
        if (fields >> id >> tag)
            tags.push_back(tag);
    }
    return tags;
}

// {"a", "b"} gives "a#b", and an empty list gives "", which callers use to tell that there is
// nothing to print.
std::string join_tags(const std::vector<std::string>& tags)
{
    std::string out;
    for (const auto& t : tags)
        out += (out.empty() ? "" : "#") + t;
    return out;
}

// A missing file and a qemu-img that can't be run both come back as false, the same as an absent
// tag; only the log tells them apart. The tag must match in full, so "base" does not find "base2".
bool image_has_snapshot(const std::string& path, const std::string& tag)
{
    if (!MAVO::file_exists(path)) {
        img_say(PELOR_LOG_WARN, "imgfile " + path + " not exists");
        return false;
    }
    std::string output;
    if (MAVO::Disk_image::exec_qemu_img({"snapshot", "-l", path}, &output) < 0) {
        img_say(PELOR_LOG_ERR, "popen qeum-img snapshot -l " + path + " failed ");
        return false;
    }
    const auto tags = snapshot_tags(output);
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
        img_say(PELOR_LOG_WARN, "imgfile:" + path + " not have snapshot:" + tag);
        return false;
    }
    return true;
}

int list_snapshot_names(const std::string& path, std::vector<std::string>& names)
{
    std::string output;
    if (MAVO::Disk_image::exec_qemu_img({"snapshot", "-l", path, "--force-share"}, &output) < 0) {
        img_say(PELOR_LOG_ERR, "popen qeum-img snapshot -l " + path + " failed ");
        return -1;
    }
    // Tags are added behind whatever `names` already holds, so a caller can collect several images
    // in one vector.
    for (const auto& tag : snapshot_tags(output)) {
        img_say(PELOR_LOG_INFO, "name_snap : " + tag);
        names.push_back(tag);
    }
    return 0;
}

// Prints the tags of USER.IMG. An image without snapshots prints nothing and still returns 0. A
// missing image or unreadable policy gives -1, a key file or listing failure -2.
int Mavo_img::list_user_snap()
{
    const std::string user_img = m_plain_session->imgdir() + "/USER.IMG";
    if (!MAVO::file_exists(user_img)) {
        img_say(PELOR_LOG_ERR, "file " + user_img + " is not exist");
        return -1;
    }
    User_image_policy policy;
    if (read_user_image_policy(*m_plain_session, policy) != 0)
        return -1;
    img_say(PELOR_LOG_INFO, std::string("enc_userimg ") + (policy.encrypt ? "1" : "0"));
    img_say(PELOR_LOG_DBG, "qemu-img: " + MAVO::Disk_image::get_qemu_img_file());
    // Declared at function level so that the key file exists until the listing has finished; the
    // destructor deletes it on every return. For a plain image create() is not called and a null
    // secret selects the simple argument list.
    Luks_secret secret;
    if (policy.encrypt && secret.create(policy.key) != 0)
        return -2;
    std::vector<std::string> tags;
    const int r = list_tags(listing_args(user_img, policy.encrypt ? &secret : nullptr), user_img, tags);
    if (r != 0)
        return r;
    if (!tags.empty()) {
        img_say(PELOR_LOG_NOTE, join_tags(tags));
        print(join_tags(tags));
    }
    return 0;
}

// Prints the tags of USER.IMG and, behind a "|", those of DELTA.IMG. User tags a and b with delta
// tag c print "a#b|c"; without delta tags the "|" is left out, and with delta tags alone the text
// starts with it.
int Mavo_img::list_snap()
{
    const std::string user_img = m_plain_session->imgdir() + "/USER.IMG";
    const std::string delta_img = m_plain_session->imgdir() + "/DELTA.IMG";
    if (!MAVO::file_exists(user_img)) {
        img_say(PELOR_LOG_ERR, "file " + user_img + " is not exist");
        return -1;
    }
    User_image_policy policy;
    if (read_user_image_policy(*m_plain_session, policy) != 0)
        return -1;
    img_say(PELOR_LOG_INFO, std::string("enc_userimg ") + (policy.encrypt ? "1" : "0"));
    img_say(PELOR_LOG_DBG, "qemu-img: " + MAVO::Disk_image::get_qemu_img_file());
    Luks_secret secret;
    if (policy.encrypt && secret.create(policy.key) != 0)
        return -2;
    // Read shared like list-user-snap: the desktop may be running and hold its images.
    std::vector<std::string> user_tags, delta_tags;
    int r = list_tags(listing_args(user_img, policy.encrypt ? &secret : nullptr), user_img, user_tags);
    if (r != 0)
        return r;
    // DELTA.IMG may be absent, in which case r keeps the 0 from the first listing. It is listed
    // without a key even when the policy encrypts the user image.
    if (MAVO::file_exists(delta_img) && (r = list_tags(listing_args(delta_img, nullptr), delta_img, delta_tags)) != 0)
        return r;
    std::string text = join_tags(user_tags);
    if (!delta_tags.empty())
        text += "|" + join_tags(delta_tags);
    if (!text.empty()) {
        img_say(PELOR_LOG_NOTE, text);
        print(text);
    }
    return 0;
}

// Answers whether m_image has any snapshot at all, not a particular one: 0 for yes, -1 for no and
// for a failed check alike.
int Mavo_img::snap_exists()
{
    const std::string path = m_session->imgdir() + "/" + m_image;
    img_say(PELOR_LOG_INFO, "imgdir :" + path);
    if (!MAVO::file_exists(path)) {
        img_say(PELOR_LOG_WARN, "imgfile " + path + " not exists");
        return -1;
    }
    img_say(PELOR_LOG_DBG, "qemu-img:" + MAVO::Disk_image::get_qemu_img_file());
    std::string output;
    if (MAVO::Disk_image::exec_qemu_img({"snapshot", "-l", path, "--force-share"}, &output) < 0) {
        img_say(PELOR_LOG_ERR, "popen qeum-img snapshot -l " + path + " failed ");
        return -1;
    }
    const auto lines = listing_lines(output);
    // Two heading lines plus at least one row make three, so lines[2] is the first snapshot's row.
    if (lines.size() >= 3) {
        img_say(PELOR_LOG_INFO, " " + lines[2]);
        return 0;
    }
    img_say(PELOR_LOG_WARN, "imgfile:" + path + " do not have snapshot");
    return -1;
}

// Runs one create, delete or apply on each image of the comma-separated m_disk_list. The arguments
// are checked before any image is touched. An image that doesn't exist is skipped with a warning
// and does not change the result, but the first failing command ends the run with -1, and images
// handled before it keep their change.
int Mavo_img::op_user_snap()
{
    if (m_snap_op.empty())
        return print_error("operation requires --snap-op");
    if (m_snap.empty())
        return print_error("operation requires --snap");
    if (m_disk_list.empty())
        return print_error("operation requires --disk-list");
    const std::string sw = snap_switch(m_snap_op, false);
    if (sw.empty()) {
        img_say(PELOR_LOG_ERR, "unknown operation " + m_snap_op);
        return -1;
    }
    User_image_policy policy;
    if (read_user_image_policy(*m_plain_session, policy) != 0)
        return -1;
    const std::string qemu_img = MAVO::Disk_image::get_qemu_img_file();
    img_say(PELOR_LOG_DBG, "qemu-img: " + qemu_img);

    std::vector<std::string> disks;
    MAVO::Util::split(disks, m_disk_list, ',');
    for (const auto& name : disks) {
        const std::string path = m_plain_session->imgdir() + "/" + name;
        if (!MAVO::file_exists(path)) {
            img_say(PELOR_LOG_WARN, "failed to access " + path + ": " + strerror(errno));
            continue;
        }
        std::vector<std::string> args;
        Luks_secret secret;
        // The image itself decides whether a key is needed, not policy.encrypt, so plain and
        // encrypted images can stand in one list. The policy only supplies the key. `secret`
        // belongs to this pass of the loop, so each key file is gone before the next image starts.
        if (MAVO::Disk_image::query_img_encrypt(path)) {
            img_say(PELOR_LOG_INFO, "image encrypt");
            if (secret.create(policy.key) != 0)
                return -1;
            args = {"snapshot", "--object", secret.object(), "--image-opts", encrypted_image_opts(path), sw, m_snap};
        } else {
            args = {"snapshot", sw, m_snap, path};
        }
        if (MAVO::Disk_image::exec_qemu_img(args) != 0) {
            img_say(PELOR_LOG_ERR, "exec " + qemu_img + " failed");
            return -1;
        }
    }
    return 0;
}

// Lists, creates, deletes or reverts a snapshot over the disks of a server VM. Unlike op_user_snap
// it goes on after a failing image and reports the failures together at the end.
int Mavo_img::op_servervm_snap()
{
    if (m_snap_op.empty())
        return print_error("operation requires --snap-op");
    // "list" names no snapshot, so it is the one operation that may come without --snap.
    if (m_snap.empty() && m_snap_op != "list")
        return print_error("operation requires --snap");
    const std::string sw = snap_switch(m_snap_op, true);
    if (sw.empty()) {
        img_say(PELOR_LOG_ERR, "unknown operation " + m_snap_op);
        return -1;
    }
    if (!m_session->exists()) {
        img_say(PELOR_LOG_ERR, "desktop " + m_username + ":" + m_desktop + " does not exist");
        m_status.put_domain_task("failed", "this server vm is not exists", 1204);
        return -PELOR_ERR_SESS_READ;
    }
    const std::string imgdir = m_session->imgdir();
    std::vector<std::string> files;
    list_image_files(imgdir, files);
    // The disk order, not the directory's: a listing names the system disk's tags first.
    std::sort(files.begin(), files.end(), image_file_less);
    const int all = static_cast<int>(files.size());

    // The disk selection takes two steps: settings.local gives the session's UUID, and that UUID
    // names the settings file under the home directory that holds DISK_INDEX.
    MAVO::Env::File settings(m_session->dir() + "/settings.local");
    MAVO::Env::File console(MAVO::mc_user.home() + "/.mavo/settings." + settings.get_str("MAVO_SESSION_UUID"));
    std::vector<std::string> index;
    const std::string disk_index = console.get_str("DISK_INDEX");
    if (!disk_index.empty())
        MAVO::Util::split(index, disk_index, ',');
    std::vector<std::string> set;
    // The first entry stands for GUEST.IMG whatever its value is; later ones are put into the
    // name. "0,2,5" gives GUEST.IMG, DISK2.IMG and DISK5.IMG. An empty DISK_INDEX leaves the set
    // empty, and then no file is selected.
    for (size_t i = 0; i < index.size(); ++i)
        set.push_back(i == 0 ? "GUEST.IMG" : "DISK" + index[i] + ".IMG");
    auto in_set = [&](const std::string& name) { return std::find(set.begin(), set.end(), name) != set.end(); };
    const std::string qemu_img = MAVO::Disk_image::get_qemu_img_file();
    img_say(PELOR_LOG_DBG, "qemu-img: " + qemu_img);

    if (sw == "-l") {
        std::vector<std::string> tags;
        for (const auto& name : files) {
            if (!in_set(name))
                continue;
            const std::string path = imgdir + "/" + name;
            if (!MAVO::file_exists(path)) {
                img_say(PELOR_LOG_WARN, "failed to access " + path + ": " + strerror(errno));
                continue;
            }
            std::string output;
            if (MAVO::Disk_image::exec_qemu_img({"snapshot", "-l", path}, &output) < 0) {
                img_say(PELOR_LOG_ERR, "popen qeum-img snapshot -l " + path + " failed: " + strerror(errno));
                continue;
            }
            // Each tag is kept once, in the order first met, since one snapshot usually spans
            // several disks: a, b on GUEST.IMG and b, c on DISK2.IMG give "a#b#c".
            for (const auto& tag : snapshot_tags(output))
                if (std::find(tags.begin(), tags.end(), tag) == tags.end())
                    tags.push_back(tag);
        }
        m_status.put_domain_task("success", join_tags(tags), 0);
        print(join_tags(tags));
        return 0;
    }

    // Starts at the full count and drops only when qemu-img fails, so skipped files don't make the
    // run a failure. With 4 files, 1 skipped and 1 failed, `all` is 4 and `done` is 3.
    int done = all;
    std::string failed;
    for (const auto& name : files) {
        if (!in_set(name)) {
            img_say(PELOR_LOG_WARN, "imgFile:" + name + " not need handle");
            continue;
        }
        const std::string path = imgdir + "/" + name;
        if (!MAVO::file_exists(path)) {
            img_say(PELOR_LOG_WARN, "failed to access " + path + ": " + strerror(errno));
            continue;
        }
        // Delete and revert pass over a disk that lacks the tag, because qemu-img would fail on it
        // and the whole task would count as failed. Create needs no such check.
        if (sw != "-c" && !image_has_snapshot(path, m_snap))
            continue;
        if (MAVO::Disk_image::exec_qemu_img({"snapshot", sw, m_snap, path}) != 0) {
            failed += name + "#";
            img_say(PELOR_LOG_ERR, "exec " + qemu_img + " failed");
            --done;
        }
    }
    const std::string what = "snapshot " + sw + " " + m_snap;
    if (done == all) {
        m_status.put_domain_task("success", what + " success", 0);
        return 0;
    }
    m_status.put_domain_task("failed", what + " failed,failed imgfile:" + failed, 1251);
    const char* verb = sw == "-c" ? "create" : sw == "-d" ? "delete" : "revert";
    char line[160];
    snprintf(line, sizeof line, "%s snapshot failed,all img:%d,success img:%d", verb, all, done);
    img_say(PELOR_LOG_ERR, line);
    return -1;
}
