// Application layers of a desktop: the in-memory record of one layer, the writer of a
// desktop's "apps.provisioned" list and the client's installer, which fetches a layer through an
// image-transfer session and installs it once per home under ".mavo-apps":
//   .mavo-apps/pkgs/<uuid>-<version>.zip         the package as received
//   .mavo-apps/<uuid>/<version>/.settings.mavo   its settings; present = installed
#pragma once

#include <string>

#include "mavo/containers.h"

namespace MAVO {
class User;
class Download_observer;
namespace Smart {
class Client;
}
}

class AppLayer {
public:
    AppLayer() = default;
    // id = uuid "/" version (both stay empty without a "/")
    explicit AppLayer(const std::string& id);

    const std::string& get_uuid() const { return uuid; }
    const std::string& get_version() const { return version; }
    void set_uuid_and_version();
    // uuid and version each name one directory below ".mavo-apps" (not empty, "." or "..", no
    // "/" or NUL).
    bool names_one_directory() const;

    std::string id;
    std::string uuid;
    std::string version;
    std::string package_file;
    std::string meta_file;
    std::string unpack_dir;

    // The entries of spec ("|"-separated) not installed under home; 0 or the first failure.
    static int build_needed_apps_list(const std::string& spec, const std::string& home,
                                      MAVO::map<std::string, AppLayer>& needed);
    // One entry; -85 when its uuid or version is not one path component.
    static int add_if_needed(const std::string& entry, const std::string& home, const std::string& for_text,
                             MAVO::map<std::string, AppLayer>& needed);
    static int prepare_app_layer_dirs(std::string home);
    // Fetches the layer through `client` into scratch files under staging and installs it under
    // apps_dir (the home's ".mavo-apps"). 0, or the failure; a layer that does not unpack is
    // not installed (-1) and nothing of it stays but the package.
    int download_and_install(const std::string& staging, const std::string& apps_dir, MAVO::Smart::Client& client,
                             MAVO::Download_observer& observer);
    int complete_update(const std::string& staging, const std::string& apps_dir);
    // Removes what is left of the scratch files; the unpack directory removal's result, else 0.
    int cleanup();

    // Writes desktop_dir + "/apps.provisioned" (removed first; none for an empty list) and hands
    // it to `user`. 0, the handing's result, -1 when it cannot be written, -22 when the list or
    // the directory holds a quote or a line end.
    static int deploy(const std::string& list, const std::string& apps_dir, const std::string& desktop_dir,
                      MAVO::User& user);
};

// Layers by identifier.
typedef MAVO::map<std::string, AppLayer> AppLayer_map_t;
