// One desktop pool as the provisioning tables describe it.
#pragma once

#include <string>

#include "mavo/containers.h"

namespace MAVO {
namespace Provision {

struct pool_spec_t {
    std::string title;
    std::string gold;
    std::string policy;
    std::string app_layers;
    int version = 0;
    int instances = 0;
    int interval = 0;
    int slots = 0;  // RDS slots of each pool desktop; 0: not an RDS pool
    std::string storage_location;
};

// Pools by name, ordered by name.
typedef MAVO::map<std::string, pool_spec_t> pool_map_t;

}  // namespace Provision
}  // namespace MAVO
