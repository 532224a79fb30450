// The desktop's disk files, prepared before the first QEMU start: the layers over the guest
// image with their exit clean-up (guest_layers.cpp), the user disk (user_disk.cpp), the data
// disks (data_disks.cpp) and the LUKS-encrypted images both kinds may be (encrypted_images.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "configuration.h"

namespace Runtime {

// Layers over the guest image.
int prepare_guest_image_overlay();
int create_overlay_img(const std::string& base, const std::string& overlay);
void snapshot_img_clean();
void deltaimg_clean();
void userimg_clean();
void chown_dir_to_mc_user();

// User disk.
std::string get_start_count_location();
int get_start_count();
void find_best_matching_user_image_base();
void provision_user_image(int start_count);
int userimg_resize(const std::string& path, int size_mb);

// Data disks.
void find_best_matching_disk_base(int size_mb, std::string& name);
void provision_disk_image();
// 0, or -85 when the disk's file could not be made (the hot-add is then refused).
int provision_hot_disk_image_one(_DiskCfg& disk);
void provision_hot_disk_image();
int diskimg_resize(const std::string& path, int size_gb);
// The files of the configured data disks.
std::vector<std::string> data_disk_paths();

// Another copy of the desktop (on this node or another of the shared storage) holds write
// access to the image: true.
bool image_written_elsewhere(const std::string& path);
// Ends the start with 50, every image kept, when another copy still writes one of the
// desktop's images (user disk, layers, data disks); nothing when this is a migration
// destination.
void refuse_start_beside_running_copy();
// The runtime's own lock on one image, held until release_image_holds or the runtime's end
// (a second runtime of the desktop finds it on any node of the shared storage). An image
// already held (the same file) stays held; one that cannot be opened for writing is absent.
enum class Image_hold { taken, elsewhere, absent };
Image_hold hold_image(const std::string& path);
void release_image_holds();
// Holds every persistent image of the desktop that exists and is not held yet: after the
// start-up made or replaced them, and on a migration destination once the source has let go.
void hold_desktop_images();
// A migration destination: holds every persistent image that exists the moment the source's
// runtime lets go of it (the source holds them until its QEMU has handed the guest over).
void await_desktop_images();

// Encrypted images.
int convert2enc(const std::string& from, const std::string& to);
int enc_userimg_resize(const std::string& path, int size_gb);

// The start-up order of the disk files: data-disk records, a non-persistent user disk
// removed, the user disk made or grown, the layers, the data disks. Returns the start count.
int prepare_desktop_disks();

// Shared by the units above (not for other callers).
// The size step of the templates for a size in MB: 1024 up to 32768.
int template_step_mb(int size_mb);
// Makes `target` through `make`, which writes a scratch file beside it; the scratch file is
// renamed over `target` only when `make` returned 0, and removed otherwise. `make`'s result,
// or -85 when the rename fails.
int make_in_place(const std::string& target, const std::function<int(const std::string&)>& make);
// Runs /usr/bin/qemu-img with `args`, the secret object "sec0" (the pass phrase in a scratch
// file of mode 0600, removed afterwards) put in front of them. The exit status, or -85 when
// the key file cannot be made.
int run_qemu_img_with_secret(const std::string& operation, std::vector<std::string> args);

}  // namespace Runtime
