// Application layers of a desktop: the in-memory record of one layer and the writer of a
// desktop's "apps.provisioned" list. Downloading and unpacking layers happen elsewhere; the
// three working paths are filled there.
#pragma once

#include <string>

#include "mavo/containers.h"

namespace MAVO {
class User;
}

class AppLayer {
public:
    AppLayer() = default;
    // id = uuid "/" version
    explicit AppLayer(const std::string& id);

    std::string id;
    std::string uuid;
    std::string version;
    std::string package_file;
    std::string meta_file;
    std::string unpack_dir;

    // Writes desktop_dir + "/apps.provisioned" (removed first; none for an empty list) and hands
    // it to `user`. 0, the handing's result, -1 when it cannot be written, -22 when the list or
    // the directory holds a quote or a line end.
    static int deploy(const std::string& list, const std::string& apps_dir, const std::string& desktop_dir,
                      MAVO::User& user);
};

// Layers by identifier.
typedef MAVO::map<std::string, AppLayer> AppLayer_map_t;
