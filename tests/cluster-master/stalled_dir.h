// A directory that stands for a stalled volume where even a stat or an access waits: a FUSE
// mount served by a thread of the test, which answers the kernel's look-ups of names in it only
// after release() (each with "no such file"). A path of the service account's home made a
// symbolic link to a name in it makes every look at that path wait, as a look at a file of a
// volume that answers nothing waits, until release(). Needs root and /dev/fuse (the sandbox).
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace cm_test {

class Stalled_dir {
public:
    Stalled_dir()
    {
        char dir[] = "/tmp/cm-stalled-XXXXXX";
        if (!mkdtemp(dir))
            return;
        m_dir = dir;
        m_fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        m_wake = eventfd(0, EFD_CLOEXEC);
        if (m_fuse < 0 || m_wake < 0)
            return;
        const std::string options = "fd=" + std::to_string(m_fuse) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (mount("cm-stalled", m_dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return;
        m_mounted = true;
        m_server = std::thread([this] { serve(); });
    }
    ~Stalled_dir()
    {
        release();
        m_stop = true;
        if (m_wake >= 0) {
            const uint64_t one = 1;
            (void)!write(m_wake, &one, sizeof(one));
        }
        if (m_server.joinable())
            m_server.join();
        if (m_mounted)
            umount2(m_dir.c_str(), MNT_DETACH);
        for (int fd : {m_fuse, m_wake})
            if (fd >= 0)
                close(fd);
        if (!m_dir.empty())
            rmdir(m_dir.c_str());
    }
    Stalled_dir(const Stalled_dir&) = delete;
    Stalled_dir& operator=(const Stalled_dir&) = delete;

    bool ok() const { return m_mounted; }
    // A name in the directory: a look at it waits until release().
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    // How many look-ups wait now.
    int waiting() const { return m_waiting; }
    // The waiting look-ups and every later one find nothing.
    void release()
    {
        if (m_released.exchange(true) || m_wake < 0)
            return;
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
    }

private:
    void reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0)
    {
        std::vector<char> out(sizeof(fuse_out_header) + size);
        fuse_out_header h{};
        h.len = uint32_t(out.size());
        h.error = error;
        h.unique = unique;
        memcpy(out.data(), &h, sizeof(h));
        if (size)
            memcpy(out.data() + sizeof(h), body, size);
        (void)!::write(m_fuse, out.data(), out.size());
    }
    void answer_waiting()
    {
        for (uint64_t unique : m_pending)
            reply(unique, -ENOENT);
        m_pending.clear();
        m_waiting = 0;
    }
    void serve()
    {
        std::vector<char> buf(1 << 20);
        while (!m_stop) {
            pollfd fds[2] = {{m_fuse, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t n;
                (void)!read(m_wake, &n, sizeof(n));
                if (m_released)
                    answer_waiting();
            }
            if (!(fds[0].revents & POLLIN))
                continue;
            const ssize_t got = read(m_fuse, buf.data(), buf.size());
            if (got < ssize_t(sizeof(fuse_in_header))) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
                    continue;
                return;  // unmounted
            }
            fuse_in_header in;
            memcpy(&in, buf.data(), sizeof(in));
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init;
                memcpy(&init, buf.data() + sizeof(in), sizeof(init));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 4096;
                out.time_gran = 1;
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr.ino = in.nodeid;
                out.attr.mode = S_IFDIR | 0755;
                out.attr.nlink = 2;
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_LOOKUP:
                if (m_released) {
                    reply(in.unique, -ENOENT);
                } else {
                    m_pending.push_back(in.unique);
                    ++m_waiting;
                }
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // answered by nothing
            default:
                reply(in.unique, -ENOSYS);
            }
        }
    }

    std::string m_dir;
    int m_fuse = -1;
    int m_wake = -1;
    bool m_mounted = false;
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_waiting{0};
    std::vector<uint64_t> m_pending;  // the server thread's
    std::thread m_server;
};

}  // namespace cm_test
