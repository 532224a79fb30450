// Brings one desktop's RAZ3 image from an image server into a local desktop directory, block by
// block: only blocks whose version on the server differs from the local copy are fetched. The
// new image is staged in "GUEST.IMG.dl" beside the current one and put in place by commit().
// A block's version word is set only after its data, so an interrupted run (cancelled,
// disconnected, killed) leaves a replica that the next run completes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "mavo/download_observer.h"
#include "mavo/image_transfer.h"
#include "mavo/raz3.h"
#include "mavo/smart.h"
#include "mavo/smart_client.h"

namespace MAVO {
namespace Smart {

class Raz3_download : public Image_download_interface {
public:
    Raz3_download(Socket& socket, const std::string& desktop, Client& client, Download_observer& observer,
                  bool gold_layout);
    ~Raz3_download() override;
    Raz3_download(const Raz3_download&) = delete;
    Raz3_download& operator=(const Raz3_download&) = delete;

    int run(const std::string& base, int session_flags) override;
    int commit() override;

    // The payload of "download_some_blocks" for the needed blocks of [first, end): one word per
    // run of up to 126 consecutive blocks, (count << 24) | first block; `total` gets the blocks.
    template <typename Needed>
    static std::vector<uint32_t> run_list(uint32_t first, uint32_t end, Needed needed, uint32_t& total);

    static constexpr uint32_t max_run = 126;

protected:
    int setup(const std::string& base);
    int prepare_session_files(int flags);
    int open_existing();
    int open_desktop();
    int download_desktop_info(uint32_t& needed);
    int download_version_map(uint32_t size);
    bool block_needed(uint32_t block);
    int download_image(uint32_t needed);
    int create_replica();
    int download_all_blocks(bool& discard);
    int download_some_blocks(uint32_t& first, uint32_t end, bool& discard);
    int download_block(uint32_t expected, bool& discard);
    // A fresh "64G" RAZ3 replica with the server image's size, carry and signature, opened
    // read-write in m_local.
    int create_empty_replica();

    const std::string m_desktop;  // a copy: a temporary name must not dangle
    std::string m_directory;
    std::string m_session_info;
    std::string m_guest_image;
    std::string m_replica;
    Socket& m_socket;
    Client& m_client;
    Download_observer& m_observer;
    MAVO::Raz3 m_local;
    MAVO::Raz3 m_remote;
    bool m_gold_layout;
    bool m_has_image = false;
    bool m_has_replica = false;
    uint32_t* m_versions = nullptr;
    std::unique_ptr<char[]> m_block;  // the one buffer every block passes through
};

template <typename Needed>
std::vector<uint32_t> Raz3_download::run_list(uint32_t first, uint32_t end, Needed needed, uint32_t& total)
{
    std::vector<uint32_t> runs;
    total = 0;
    uint32_t start = 0;
    uint32_t count = 0;
    for (uint32_t b = first; b < end; ++b) {
        if (needed(b)) {
            if (count == 0)
                start = b;
            ++count;
            if (count < max_run && b + 1 < end)
                continue;
        } else if (count == 0) {
            continue;
        }
        runs.push_back((count << 24) | start);
        total += count;
        count = 0;
    }
    return runs;
}

}  // namespace Smart
}  // namespace MAVO
