// Brings one desktop's qcow2 image from an image server into a local directory, layer by layer:
// the server's layer sizes and times are compared with the local layers, layers that no longer
// match are deleted, and only missing layers are fetched, in ranges of at most 128 MiB, into a
// ".dl" file that becomes the layer once complete. A layer interrupted part way is fetched again
// from its start by the next run. The server hears the progress as image states 0, 2 and 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mavo/disk_image.h"
#include "mavo/download_observer.h"
#include "mavo/image_transfer.h"
#include "mavo/smart.h"
#include "mavo/smart_client.h"

namespace MAVO {
namespace Smart {

class Qcow2_download : public Image_download_interface {
public:
    // gold_layout: a branch mirror (directory without the organisation, owned by the service
    // account, commits inside run); fetch_layers false: compare and check space only.
    Qcow2_download(Socket& socket, const std::string& desktop, Client& client, Download_observer& observer,
                   bool gold_layout, int provisioned_version, bool fetch_layers, std::string tevo_uuid);
    ~Qcow2_download() override;
    Qcow2_download(const Qcow2_download&) = delete;
    Qcow2_download& operator=(const Qcow2_download&) = delete;

    int run(const std::string& base, int session_flags) override;
    int commit() override;

    // "-"-separated decimal numbers, a piece that is not a number as 0.
    static std::vector<uint64_t> parse_list(const std::string& text);

    static constexpr uint64_t max_range = 134217728;
    // The workstation provisioning flag among the session flags.
    static constexpr int workstation_flag = 8192;
    // Seconds between setup and the first request; 0 in tests.
    static int start_delay;

protected:
    int setup(const std::string& base);
    int prepare_session_files(int flags);
    int open_existing();
    int open_desktop();
    int report_img_state(int status);
    int download_images();
    int pre_download_images();
    int download_layer(const std::string& name, int n, uint64_t size, uint64_t have);
    // Where layer n lies completed: the gold directory for the lower layers of a workstation.
    std::string layer_dir(int n) const;
    int unlink_logged(const std::string& path, const std::string& shown);
    // Whether layer i's ".dl" was begun for the very layer the server now offers (the same size
    // and time in the metadata of the run that began it): it is then continued from its end.
    bool partial_is_current(size_t i) const;
    // Why the received layer n at path would not open as layer n of a mirror's chain: not
    // qcow2, a backing file other than the layer below in the directory (none for the first),
    // a virtual size below that layer's. Empty when it opens so.
    std::string layer_fault(int n, const std::string& path) const;
    // A mirror's metadata names layers that neither lie in the directory nor came with this
    // run: the first such one's name, or empty.
    std::string missing_named_layer() const;

    const std::string m_desktop;  // a copy: a temporary name must not dangle
    Socket& m_socket;
    Client& m_client;
    Download_observer& m_observer;
    std::string m_tevo_uuid;
    bool m_gold_layout;
    bool m_has_image = false;
    int m_provisioned_version;
    bool m_fetch_layers;
    std::string m_directory;
    std::string m_session_info;
    std::string m_gold_dir;
    std::string m_pending_mtime;  // "mtime" of an uncommitted earlier run's metadata
    bool m_pending = false;       // such metadata was there, with:
    std::string m_pending_details_all, m_pending_mtime_all;
    MAVO::Disk_image m_local;
    MAVO::Disk_image m_remote;
    uint32_t m_session_flags = 0;
    bool m_workstation = false;
    std::vector<uint64_t> m_have;
    std::vector<uint64_t> m_local_mtimes;
    std::vector<uint64_t> m_server_sizes;
    std::vector<uint64_t> m_server_mtimes;
    // Per layer: a mirror's replacement is fetched beside the layer in service ...
    std::vector<bool> m_staged;
    // ... and these complete replacements take its place with the new metadata.
    std::vector<std::string> m_swaps;
    // The server's reason for the last refused range ("response_str"), empty when none.
    std::string m_failure_reason;
};

}  // namespace Smart
}  // namespace MAVO
