// The user desktop "win" of alice, deployed from a gold "win" made on the service home H, that
// the cluster master's benchmarks place.
#pragma once

#include <string>

#include "../tests/desktop/deploy_fixture.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace cm_bench {

// "" once deployed, else what failed.
inline std::string deploy_alice_win(const std::string& H)
{
    pelor_test::write_service_settings();
    for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-users", "/.mavo-pools"})
        MAVO::mkdir_p(H + d, nullptr);
    MAVO::Env::set_multi_tenant_separation(true);
    deploy_test::make_gold(H, "win");
    MAVO::Session gold(MAVO::Mc_user::get(), "win", false);
    if (!gold.exists())
        return "no gold";
    MAVO::Composite_user alice("alice", false);
    MAVO::Session d(alice, "win", false);
    d.update_storage_location(H);
    if (gold.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "-") != 0)
        return "the desktop was not deployed";
    return "";
}

}  // namespace cm_bench
