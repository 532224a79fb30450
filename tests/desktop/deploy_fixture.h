// Golds, pools and users under the sandbox's service account for the deployment,
// provisioning and checkout tests.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace deploy_test {

inline std::string data_path(const std::string& name) {
    return std::string(PELOR_TEST_DATA_DIR) + "/provision/" + name;
}

// Every entry below the roots with its type, mode, size, time and content: equal fingerprints
// mean an unchanged tree.
inline std::string tree_fingerprint(const std::vector<std::string>& roots) {
    static std::string* acc;
    std::string out;
    acc = &out;
    for (const auto& r : roots)
        nftw(
            r.c_str(),
            [](const char* path, const struct stat* st, int, struct FTW*) {
                *acc += std::string(path) + " " + std::to_string(st->st_mode) + " " + std::to_string(st->st_size) +
                        " " + std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec) + "\n";
                if (S_ISREG(st->st_mode))
                    *acc += std::to_string(std::hash<std::string>{}(pelor_test::read_file(path))) + "\n";
                return 0;
            },
            16, FTW_PHYS);
    return out;
}

// Compares `text` with the golden file; PELOR_UPDATE_GOLDEN rewrites it instead.
inline void expect_golden(const std::string& name, const std::string& text) {
    if (getenv("PELOR_UPDATE_GOLDEN"))
        std::ofstream(data_path(name)) << text;
    EXPECT_EQ(text, pelor_test::read_file(data_path(name))) << "golden " << name;
}

// A published gold of the service account (home H) listed in imagetab, in the organisation
// its name gives ("name#org"; org-0 without one). mach_type 53 is a
// Windows guest (ostype 9), 0 a Linux one.
inline std::string make_gold(const std::string& H, const std::string& name, int version = 1,
                             unsigned extra_flags = 0, int mach_type = 53) {
    std::string table = pelor_test::try_read_file(H + "/.mavo/imagetab").value_or("");
    table += name + "=\"" + H + "\"\n";
    pelor_test::write_file(H + "/.mavo/imagetab", table);
    std::string base, org;
    MAVO::Util::separate_org(name, base, org);
    const std::string dir = H + "/mavo-orgs/" + (org.empty() ? "org-0" : org) + "/gold/" + base;
    EXPECT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
    MAVO::Session gold(MAVO::Mc_user::get(), name, false);
    EXPECT_EQ(gold.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED | extra_flags, ""), 0);
    pelor_test::write_file(dir + "/mavo.gold", "version=" + std::to_string(version) + "\ndistro=win10\n");
    pelor_test::write_file(dir + "/" + MAVO::Disk_image::layer_name(version), "");
    pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"Gold " + name +
                                                        "\"\nPELOR_MACH_TYPE=\"" + std::to_string(mach_type) +
                                                        "\"\n");
    return dir;
}

class Deploy_env : public ::testing::Test {
protected:
    std::string H = pelor_test::service_home();

    void SetUp() override {
        pelor_test::write_file("/var/lib/mavo/settings.node",
                               "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
    }

    void TearDown() override {
        MAVO::Env::set_multi_tenant_separation(true);
        // Each test starts from an empty service account.
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users", "/.mavo-apps"})
            MAVO::Sys::rmdir(H + d, false);
        ::unlink((H + "/mavo.default.win").c_str());
    }

    std::string make_gold(const std::string& name, int version = 1, unsigned extra_flags = 0,
                          int mach_type = 53) {
        return deploy_test::make_gold(H, name, version, extra_flags, mach_type);
    }

    // The pool's own desktop deployed from `gold`.
    std::string make_pool(const std::string& name, const std::string& gold) {
        MAVO::Session g(MAVO::Mc_user::get(), gold, false);
        EXPECT_TRUE(g.exists());
        MAVO::Pooled_session pool(name);
        MAVO::Provision::pool_spec_t entry;
        entry.title = "Pool " + name;
        entry.gold = gold;
        entry.instances = 2;
        entry.interval = 3;
        EXPECT_EQ(g.deploy_to_pool(pool, entry), 0);
        return pool.dir();
    }
};

}  // namespace deploy_test
