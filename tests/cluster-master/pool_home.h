// Pools in the service home as the pool tests meet them: the gold "gold1" whose layer is a real
// qcow2 image (pool desktops are deployed from it), its NIC file "p1", and a provisioning table
// with the pools "pool1" and "rds" on the service home.
#pragma once

#include <gtest/gtest.h>
#include <utime.h>

#include <string>

#include "../desktop/deploy_fixture.h"
#include "qemu_img.h"

namespace cm_test {

inline void make_pool_home(const std::string& H)
{
    for (const char* d : {"/mavo-orgs", "/.mavo-pools", "/.mavo-users"})
        ASSERT_EQ(0, MAVO::mkdir_p(H + d, nullptr));
    MAVO::Mc_user::get();
    const std::string gold = deploy_test::make_gold(H, "gold1");
    ASSERT_EQ(0, pelor_test::qemu_img({"create", "-q", "-f", "qcow2", gold + "/" + MAVO::Disk_image::layer_name(1), "16M"}));
    pelor_test::write_file(H + "/.mavo/nics/nic.p1", "[]");
    pelor_test::write_file(H + "/.mavo/provtab", "*\tpool1\t\tpooled\t-\t-\t-\t0\t0\t" + H + "\n*\trds\t\tpooled\t-\t-\t-\t0\t0\t" +
                                                     H + "\n");
}

// The pool table, with the modification time given (changes are seen by time first).
inline void write_pooltab(const std::string& H, const std::string& pooltab, time_t stamp)
{
    pelor_test::write_file(H + "/.mavo/pooltab", pooltab);
    utimbuf t{stamp, stamp};
    utime((H + "/.mavo/pooltab").c_str(), &t);
}

}  // namespace cm_test
