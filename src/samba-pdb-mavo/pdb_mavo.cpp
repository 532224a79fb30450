// The Samba password-database backend "mavosam": accounts whose names begin with "mavo" are
// looked up at the management console, and Samba gets a complete account record around the
// console's password, so that Samba's own password check decides the login. The module keeps
// no state between calls; Samba's symbols come from the process that loads it.
#include <sys/types.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#define PDB_MAVO_STR2(x) #x
#define PDB_MAVO_STR(x) PDB_MAVO_STR2(x)
#ifndef __location__
#define __location__ __FILE__ ":" PDB_MAVO_STR(__LINE__)
#endif

// Samba's headers need this order.
// clang-format off
extern "C" {
#include <talloc.h>
#include <util/data_blob.h>
#include <util/time.h>
#include <core/ntstatus.h>
#include <passdb.h>
#include <util/debug.h>
}
// clang-format on

#include "mavo_samba.h"

namespace {

int mavosam_debug_level = 0;

// Samba's account flag of a normal user account (ACB_NORMAL of its samr interface).
constexpr uint32_t acb_normal = 0x10;

#define MAVOSAM_LOG(level, body) DEBUGC(mavosam_debug_level, level, body)

// "S-1-5-21-..." for the debug log; Samba's own formatter is not in its public headers.
std::string sid_text(const struct dom_sid* sid)
{
    if (!sid)
        return "(null)";
    uint64_t auth = 0;
    for (int i = 0; i < 6; ++i)
        auth = (auth << 8) | sid->id_auth[i];
    std::string out = "S-" + std::to_string(sid->sid_rev_num) + "-" + std::to_string(auth);
    int n = sid->num_auths < 0 ? 0 : (sid->num_auths > 15 ? 15 : sid->num_auths);
    for (int i = 0; i < n; ++i)
        out += "-" + std::to_string(sid->sub_auths[i]);
    return out;
}

bool mavo_to_sam_account(struct samu* user, const std::string& unix_name,
                         const std::string& password)
{
    const char* empty = "";
    bool ok =
        pdb_set_logon_time(user, 0, PDB_SET) && pdb_set_logoff_time(user, 0, PDB_SET) &&
        pdb_set_kickoff_time(user, 0, PDB_SET) && pdb_set_pass_last_set_time(user, 0, PDB_SET) &&
        pdb_set_pass_can_change_time(user, 0, PDB_SET) &&
        pdb_set_username(user, unix_name.c_str(), PDB_SET) &&
        pdb_set_domain(user, "mavo", PDB_SET) && pdb_set_nt_username(user, "qorbu", PDB_SET) &&
        pdb_set_fullname(user, "tovan quilm", PDB_SET) &&
        pdb_set_homedir(user, "/home/qorbu", PDB_SET) && pdb_set_dir_drive(user, empty, PDB_SET) &&
        pdb_set_logon_script(user, empty, PDB_SET) && pdb_set_profile_path(user, empty, PDB_SET) &&
        pdb_set_acct_desc(user, empty, PDB_SET) && pdb_set_workstations(user, empty, PDB_SET) &&
        pdb_set_comment(user, empty, PDB_SET) && pdb_set_munged_dial(user, empty, PDB_SET) &&
        pdb_set_plaintext_passwd(user, password.c_str()) &&
        pdb_set_acct_ctrl(user, acb_normal, PDB_SET) &&
        pdb_set_bad_password_count(user, 0, PDB_SET) && pdb_set_logon_count(user, 0, PDB_SET) &&
        pdb_set_unknown_6(user, 0, PDB_SET);
    return ok;
}

NTSTATUS mavosam_select_by_field(struct samu* user, const char* name)
{
    if (!user) {
        MAVOSAM_LOG(0, ("[pdb_mavo]pdb_getsampwnam: struct samu is NULL.\n"));
        return NT_STATUS_NO_SUCH_USER;
    }
    std::string uname, passwd;
    int sw = 0;
    int rc = mavo_samba::select_samba_by_username(name, uname, passwd, sw);
    if (rc != 0) {
        MAVOSAM_LOG(1, ("[pdb_mavo]Error while query smb passwd %d\n", rc));
        return NT_STATUS_UNSUCCESSFUL;
    }
    MAVOSAM_LOG(5,
                ("[pdb_mavo]console account of %s: user %s, switch %d\n", name, uname.c_str(), sw));
    if (sw == 0) {
        MAVOSAM_LOG(1, ("[pdb_mavo]mavo_switch is disable!\n"));
        return NT_STATUS_UNSUCCESSFUL;
    }
    // The record's user name is the Unix identity of the session: a configured account, never
    // "root" unless the configuration says so.
    std::string unix_name = mavo_samba::unix_user();
    if (unix_name.empty()) {
        MAVOSAM_LOG(0, ("[pdb_mavo]no Unix account for %s: neither MAVO_SAMBA_UNIX_USER nor "
                        "PELOR_MC_USER is set\n",
                        name));
        return NT_STATUS_UNSUCCESSFUL;
    }
    if (!mavo_to_sam_account(user, unix_name, passwd)) {
        MAVOSAM_LOG(0, ("[pdb_mavo]cannot fill the account record of %s\n", name));
        return NT_STATUS_UNSUCCESSFUL;
    }
    return NT_STATUS_OK;
}

NTSTATUS mavosam_getsampwnam(struct pdb_methods*, struct samu* user, const char* name)
{
    if (!name) {
        MAVOSAM_LOG(0, ("[pdb_mavo]invalid name specified"));
        return NT_STATUS_INVALID_PARAMETER;
    }
    return mavosam_select_by_field(user, name);
}

NTSTATUS mavosam_getsampwsid(struct pdb_methods*, struct samu*, const struct dom_sid* sid)
{
    MAVOSAM_LOG(5, ("[pdb_mavo]sid str is %s\n", sid_text(sid).c_str()));
    return NT_STATUS_NO_SUCH_USER;
}

// Accounts live at the console: Samba's changes to them are accepted and dropped.
NTSTATUS mavosam_add_sam_account(struct pdb_methods*, struct samu*)
{
    return NT_STATUS_OK;
}
NTSTATUS mavosam_update_sam_account(struct pdb_methods*, struct samu*)
{
    return NT_STATUS_OK;
}
NTSTATUS mavosam_delete_sam_account(struct pdb_methods*, struct samu*)
{
    return NT_STATUS_OK;
}
bool mavosam_new_rid(struct pdb_methods*, uint32_t*)
{
    return false;
}

// Samba leaves these members empty in a new method table and calls them unchecked; the
// accounts are the console's, which lists none and resolves no name in bulk.
bool mavosam_no_entry(struct pdb_search*, struct samr_displayentry*)
{
    return false;
}
void mavosam_search_end(struct pdb_search*) {}
bool mavosam_search_users(struct pdb_methods*, struct pdb_search* search, uint32_t)
{
    MAVOSAM_LOG(5, ("[pdb_mavo]listing no accounts: the console keeps them\n"));
    search->private_data = nullptr;
    search->next_entry = mavosam_no_entry;
    search->search_end = mavosam_search_end;
    return true;
}
NTSTATUS mavosam_lookup_names(struct pdb_methods*, const struct dom_sid*, int num_names,
                              const char**, uint32_t* rids, enum lsa_SidType* attrs)
{
    for (int i = 0; i < num_names; ++i) {
        rids[i] = 0;
        attrs[i] = SID_NAME_UNKNOWN;
    }
    return num_names > 0 ? NT_STATUS_NONE_MAPPED : NT_STATUS_OK;
}
// No RIDs of its own, no directory-service features.
uint32_t mavosam_capabilities(struct pdb_methods*)
{
    return 0;
}
void mavosam_free_private_data(void**) {}

NTSTATUS mavosam_init(struct pdb_methods** methods, const char*)
{
    mavosam_debug_level = debug_add_class("mavosam");
    if (mavosam_debug_level == -1) {
        mavosam_debug_level = 0;
        MAVOSAM_LOG(0, ("[pdb_mavo]mavosam: Couldn't register custom debugging class!\n"));
    }
    NTSTATUS status = make_pdb_method(methods);
    if (!NT_STATUS_IS_OK(status))
        return status;
    (*methods)->name = "mavosam";
    (*methods)->getsampwnam = mavosam_getsampwnam;
    (*methods)->getsampwsid = mavosam_getsampwsid;
    (*methods)->add_sam_account = mavosam_add_sam_account;
    (*methods)->update_sam_account = mavosam_update_sam_account;
    (*methods)->delete_sam_account = mavosam_delete_sam_account;
    (*methods)->new_rid = mavosam_new_rid;
    (*methods)->search_users = mavosam_search_users;
    (*methods)->lookup_names = mavosam_lookup_names;
    (*methods)->capabilities = mavosam_capabilities;
    (*methods)->free_private_data = mavosam_free_private_data;
    MAVOSAM_LOG(1, ("[pdb_mavo]mavo ssl init\n"));
    mavo_samba::mavo_ssl_init();
    return NT_STATUS_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS samba_init_module(TALLOC_CTX*);

extern "C" NTSTATUS samba_init_module(TALLOC_CTX*)
{
    return smb_register_passdb(PASSDB_INTERFACE_VERSION, "mavosam", mavosam_init);
}
