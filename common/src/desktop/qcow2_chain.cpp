// The uuid pair of a qcow2 layer, the chain of an image's layers and the comparison of a
// client's chain with the centre's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/map.h"
#include "mavo/qcow2_chain.h"
#include "mavo/session.h"

// Keeps two uuids as the text "start_end" at a fixed place in a layer file and uses them to tell
// how layers follow one another. The end uuid of one layer must be the start uuid of the next, so
// obtain_all_qcow2_head() can turn the pairs of layers 1 to n into a list of n + 1 uuids.
// analysis_qcow2_head() compares such a list with the one a client sends and prints which layers
// to delete, merge and add. Qcow2_head::Keeper works on the raw bytes: it remembers them when
// constructed and restore() puts them back if they have since been zeroed.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

void log_line(pelor_log_level_t level, const char* op, const std::string& text)
{
    flog.ss << "[" << op << "] " << text;
    flog.log(level);
}

void log_info(const char* op, const std::string& text)
{
    if (MAVO::log.level_info())
        log_line(PELOR_LOG_INFO, op, text);
}

// Must be evaluated before another call can change errno, which is why the functions below log
// first and close the file afterwards.
std::string sys_error() { return strerror(errno); }

// Gives the form in which a client sends its chain: a, b, c become "a_b_c".
std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '_';
        out += parts[i];
    }
    return out;
}

// The layer of `version` in `dir`; false (logged) for a version that has no layer.
bool layer_path(const char* op, const std::string& dir, int version, std::string& path)
{
    // Layers are numbered from 1, so 0 or a negative version cannot name a file.
    if (version < 1) {
        log_line(PELOR_LOG_ERR, op, "no layer for version " + std::to_string(version) + " in " + dir);
        return false;
    }
    path = dir + "/" + Disk_image::layer_name(version);
    return true;
}

}  // namespace

// ---- raw bytes

namespace Qcow2_head {

// A file that ends before or within the area is no error: `bytes` is then empty or shorter than
// LENGTH. On failure errno is that of the failed call, as close() could have replaced it.
int read_area(const std::string& path, std::string& bytes)
{
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[LENGTH];
    ssize_t n = ::pread(fd, buf, LENGTH, OFFSET);
    int saved = errno;
    ::close(fd);
    if (n < 0) {
        errno = saved;
        return -1;
    }
    bytes.assign(buf, static_cast<size_t>(n));
    return 0;
}

int write_area(const std::string& path, const std::string& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), OFFSET);
    // A short write does not set errno, so EIO is reported for it. fsync() is part of the success:
    // without it the bytes might not have reached the disk.
    if (n < 0 || static_cast<size_t>(n) != bytes.size() || ::fsync(fd) != 0) {
        int saved = n >= 0 && static_cast<size_t>(n) != bytes.size() ? EIO : errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // close() can report a write error too, so its result decides the last step.
    return ::close(fd) == 0 ? 0 : -1;
}

Keeper::Keeper(const std::string& path) : m_path(path)
{
    if (read_area(path, m_bytes) != 0)
        return;
    // Any non-zero byte counts as a pair; its form is not checked. If the read failed or the area
    // is all zeroes, restore() has nothing to put back.
    for (char c : m_bytes)
        if (c != '\0')
            m_had_pair = true;
}

// Meant to follow an operation that may have rewritten the layer's header. It writes in one case
// only: there was a pair before and the area now holds nothing but zeroes. An unchanged area is a
// success without a write, and other contents are an error.
int Keeper::restore()
{
    if (!m_had_pair)
        return 0;
    std::string now;
    if (read_area(m_path, now) != 0) {
        flog.ss << "cannot read the uuid pair of " << m_path << " back: " << sys_error();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (now == m_bytes)
        return 0;
    // Anything but zeroes there now is qcow2's own data (a longer backing-file name, say):
    // writing the old pair over it would break the layer.
    for (char c : now)
        if (c != '\0') {
            flog.ss << "the uuid pair of " << m_path << " was overwritten by the layer's header";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    if (write_area(m_path, m_bytes) != 0) {
        flog.ss << "cannot put the uuid pair back into " << m_path << ": " << sys_error();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "uuid pair of " << m_path << " put back";
        flog.log(PELOR_LOG_DBG);
    }
    return 0;
}

}  // namespace Qcow2_head

// ---- one pair

int Session::fill_qcow2_head_base_file(const std::string& start, const std::string& end,
                                       const std::string& path)
{
    static const char* op = "fill_qcow2_head_base_file";
    // The sizes are not checked here, but reading the pair back demands two parts of equal size
    // and LENGTH characters in total. Two uuids of 36 characters, for example, give 36 + 1 + 36 =
    // 73. No terminating zero is written.
    const std::string text = start + "_" + end;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log_line(PELOR_LOG_ERR, op, "open file " + path + " failed: " + sys_error());
        return -1;
    }
    if (::pwrite(fd, text.data(), text.size(), Qcow2_head::OFFSET) < 0) {
        log_line(PELOR_LOG_ERR, op, "pwrite file " + path + " failed: " + sys_error());
        ::close(fd);
        return -1;
    }
    // A pair that does not reach the disk is a layer that later reads as foreign.
    if (::fsync(fd) != 0) {
        log_line(PELOR_LOG_ERR, op, "fsync file " + path + " failed: " + sys_error());
        ::close(fd);
        return -1;
    }
    ::close(fd);
    log_info(op, "fill qcow2 head, and uuid str is " + text);
    return 0;
}

int Session::fill_qcow2_head(const std::string& start, const std::string& end,
                             const std::string& dir, int version)
{
    std::string path;
    if (!layer_path("fill_qcow2_head", dir, version, path))
        return -1;
    return fill_qcow2_head_base_file(start, end, path);
}

int Session::obtain_one_qcow2_head_base_file(std::string& start, std::string& end,
                                             const std::string& path)
{
    static const char* op = "obtain_one_qcow2_head_base_file";
    start.clear();
    end.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_line(PELOR_LOG_ERR, op, "open file " + path + " failed: " + sys_error());
        return -1;
    }
    // One byte more than is read, and zeroed, so the text is terminated even when the area is
    // completely filled.
    char buf[Qcow2_head::LENGTH + 1] = {};
    if (::pread(fd, buf, Qcow2_head::LENGTH, Qcow2_head::OFFSET) < 0) {
        log_line(PELOR_LOG_ERR, op, "pread file " + path + " failed: " + sys_error());
        ::close(fd);
        return -1;
    }
    ::close(fd);
    const std::string text(buf);
    log_info(op, "obtain file " + path + " qcow2 head, and uuid str chain is " + text);
    // The string ended at the first zero byte, so an empty or partly filled area fails here as too
    // short.
    if (text.size() != Qcow2_head::LENGTH) {
        log_line(PELOR_LOG_ERR, op, "file " + path + " uuid is not right");
        return -1;
    }
    std::vector<std::string> parts;
    Util::split(parts, text, '_');
    // Exactly one '_' and two parts of equal size are required. `start` and `end` are filled in
    // after this test, so they stay empty on every failure.
    if (parts.size() != 2 || parts[0].size() != parts[1].size()) {
        log_info(op, "file " + path + " uuid is not right");
        return -1;
    }
    start = parts[0];
    end = parts[1];
    return 0;
}

int Session::obtain_one_qcow2_head(std::string& start, std::string& end, const std::string& dir,
                                   int version)
{
    // Cleared here as well, because a version without a layer returns before the function below
    // could do it.
    start.clear();
    end.clear();
    std::string path;
    if (!layer_path("obtain_one_qcow2_head", dir, version, path))
        return -1;
    return obtain_one_qcow2_head_base_file(start, end, path);
}

// ---- the chain

int Session::obtain_all_qcow2_head(std::vector<std::string>& list, const std::string& dir,
                                   int version)
{
    static const char* op = "obtain_all_qcow2_head";
    list.clear();
    // Three layers with the pairs a_b, b_c and c_d give the list a, b, c, d. The first layer
    // supplies both its uuids and later ones just their end, after their start has been matched
    // with the end before it. On failure the list may hold the part read so far.
    for (int i = 1; i <= version; ++i) {
        std::string s, e;
        if (obtain_one_qcow2_head(s, e, dir, i) != 0)
            return -1;
        if (i == 1) {
            list.push_back(s);
        } else if (s != list.back()) {
            log_line(PELOR_LOG_ERR, op,
                     "uuid is not right, ver:" + std::to_string(i - 1) + " end uuid is " +
                         list.back() + ",but ver:" + std::to_string(i) + " start uuid is " + s);
            return -1;
        }
        list.push_back(e);
    }
    // Reached with an empty list when version is below 1, since the loop did not run.
    if (list.empty()) {
        log_line(PELOR_LOG_ERR, op, "uuid str chain is null at dir " + dir);
        return -1;
    }
    log_info(op, "dir " + dir + " uuid str is " + join(list));
    return 0;
}

// Index k in either list is the end uuid of layer k, and index 0 is the base under layer 1. With S
// = a, b, c, d and C = a, b, x the walk finds a and b and stops at c: layer 2 of the client is
// deleted and layers 2 and 3 of the centre are added. If the centre's own chain cannot be read the
// result is -85 and nothing is printed.
int Session::analysis_qcow2_head(std::ostream& out, const std::string& client_chain,
                                 const std::string& dir, int version)
{
    std::vector<std::string> S;
    if (obtain_all_qcow2_head(S, dir, version) != 0)
        return -85;
    std::vector<std::string> C;
    Util::split(C, client_chain, '_');
    const long n_c = static_cast<long>(C.size());
    const long n_s = static_cast<long>(S.size());

    std::ostringstream del, merge, add, bt;
    long first_add = 0;
    // An empty client chain has no base in common with anything.
    if (C.empty() || C[0] != S[0]) {
        // Without a common base none of the client's layers can be used: they are all deleted and
        // the centre's are added from 1. The count starts at 1 because index 0 is no layer.
        for (long k = 1; k < n_c; ++k)
            del << k << ' ';
        first_add = 1;
    } else {
        long last = -1;
        long i = 0;
        for (; i < n_s; ++i) {
            long p = -1;
            for (long j = 0; j < n_c; ++j)
                if (C[j] == S[i]) {
                    p = j;
                    break;
                }
            if (p < 0)
                break;
            // The centre's next uuid lies further on in the client's list, so the client has
            // several layers where the centre has one. With S = a, c and C = a, b, c, the c is
            // found at 2 after 0, which prints "1-2".
            if (last != -1 && p != last + 1)
                merge << last + 1 << '-' << p << ' ';
            last = p;
        }
        // What the client has beyond the last common uuid is not part of the centre's chain.
        for (long k = last + 1; k < n_c; ++k)
            del << k << ' ';
        // i is the first centre uuid the client lacks, or n_s if it has them all, in which case
        // nothing is added.
        first_add = i;
    }
    for (long k = first_add; k < n_s; ++k) {
        add << k << ' ';
        // k is at least 1 in both cases, because the bases were equal whenever the walk ran. The
        // entry is the layer number and its start uuid up to the first '-': layer 2 starting at
        // "1a2b-3c" gives "2_1a2b".
        const std::string& start = S[k - 1];
        bt << k << '_' << start.substr(0, start.find('-')) << ' ';
    }

    out << "zor uuid chain: " << client_chain << "\n";
    out << "center uuid chain: " << join(S) << "\n";
    out << "del: " << del.str() << "\n";
    out << "merge: " << merge.str() << "\n";
    out << "add:" << add.str() << "\n";
    out << "bt file: " << bt.str() << "\n";
    return 0;
}

}  // namespace MAVO
