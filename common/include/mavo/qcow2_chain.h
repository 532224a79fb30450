// The uuid pair that every qcow2 layer of an image carries at a fixed place of its first
// cluster (start uuid "_" end uuid, 73 bytes at byte 2048), as raw bytes.
//
// The pair itself is read and written through the static members of MAVO::Session
// ("mavo/session.h": fill_qcow2_head*, obtain_one_qcow2_head*, obtain_all_qcow2_head,
// analysis_qcow2_head). This header holds what code below the desktop model needs: the place
// of the pair and a way to keep it across a qemu-img operation that rewrites the layer's
// first cluster (qemu-img rebase and amend write the header cluster anew and zero the pair).
#pragma once

#include <sys/types.h>

#include <string>

namespace MAVO::Qcow2_head {

constexpr off_t OFFSET = 2048;
constexpr size_t UUID_LENGTH = 36;
constexpr size_t LENGTH = 2 * UUID_LENGTH + 1;  // 73

// The LENGTH bytes at OFFSET of the file, as they are (fewer when the file is shorter).
// 0, or -1 with errno kept when the file cannot be opened or read.
int read_area(const std::string& path, std::string& bytes);
// Writes `bytes` at OFFSET (one positioned write, then fsync). 0 or -1 with errno kept.
int write_area(const std::string& path, const std::string& bytes);

// Keeps a layer's pair across an operation that may rewrite the header cluster: the
// constructor reads the area, restore() writes it back when it held anything but zero bytes
// and the operation changed it. Nothing is written for a layer that had no pair.
class Keeper {
public:
    explicit Keeper(const std::string& path);
    // 0 when there was nothing to restore or it was restored; -1 (logged) when writing failed.
    int restore();
    bool had_pair() const { return m_had_pair; }

private:
    std::string m_path;
    std::string m_bytes;
    bool m_had_pair = false;
};

}  // namespace MAVO::Qcow2_head
