// The desktops a client device may run locally: the logged-in user's desktops that suit the
// device, each with what the device needs to decide whether its copy is current.
#include <sstream>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/mc.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

using MAVO::Session;

std::string hex(unsigned v)
{
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
}

}  // namespace

bool rud_list_selects(unsigned mask, unsigned flags, bool is_rud, bool user_admin)
{
    const unsigned ws = PELOR_SFLG_PROVISIONED_FOR_TEVO_WS;
    if (!(flags & mask) && !(mask & ws))
        return false;
    if ((mask & ws) && !is_rud)
        return false;
    return user_admin || (flags & mask);
}

int Smart_server::reauthenticate_if_due(bool without_password_asked)
{
    if (!m_reauth_due)
        return 0;
    // Only a session that itself logged in without a password may go on without one; the
    // device's word alone would let a revoked account keep its list.
    if (without_password_asked && m_password.empty())
        return 0;
    const std::string name = m_user ? m_user->name() : "";
    flog.ss << "re-authentication for user " << name;
    flog.log(PELOR_LOG_INFO);
    std::string response;
    int rv = MAVO::Mc::authenticate(name, m_password, response, false, m_peer_address, "", {});
    if (rv >= 0 || rv == -PELOR_ERR_ABOUT_TO_EXPIRE_PSWD) {
        m_reauth_due = false;
        return 0;
    }
    return failed(rv, "", "");
}

int Smart_server::list_desktops(bool voi)
{
    MAVO::Smart::Msg reply;
    reply << "changed: true\n";
    const std::string name = m_user ? m_user->name() : "";
    std::unique_ptr<MAVO::Session_list> list;
    if (m_user) {
        // As the other desktop queries: reading a list never writes a missing flags line.
        list = std::make_unique<MAVO::Session_list>(*m_user, false);
        if (list->load() < 0)
            list->items.clear();
    }
    if (!list || list->items.empty()) {
        flog.ss << "No sessions found for " << name;
        flog.log(PELOR_LOG_WARN);
        return reply.send(m_socket);
    }
    reply << "__DATA__\n";
    const unsigned mask = m_client_type_flag;
    if (voi) {
        flog.ss << "m_type=" << hex(mask);
        flog.log(PELOR_LOG_INFO);
    }
    // The device's claim only asks; the console's master-administrator list decides.
    bool user_admin = false;
    if (m_request.as_bool("user_admin"))
        user_admin = m_user && is_master_admin(m_user->name()) == 1;
    if (MAVO::log.level_dbg()) {
        flog.ss << "is_user_admin:" << (user_admin ? "true" : "false");
        flog.log(PELOR_LOG_DBG);
    }
    const char* kind = voi ? "voi" : "rud";
    int count = 0;
    for (Session* d : list->items) {
        const unsigned flags = d->flags();
        const bool of_kind = voi ? d->is_voi() : d->is_rud();
        bool selected;
        bool type_test = false;
        if (voi) {
            selected = !((mask & PELOR_SFLG_PROVISIONED_FOR_TEVO_WS) && !of_kind);
            type_test = !selected;
        } else {
            selected = rud_list_selects(mask, flags, of_kind, user_admin);
            type_test = (flags & mask || mask & PELOR_SFLG_PROVISIONED_FOR_TEVO_WS) &&
                        (mask & PELOR_SFLG_PROVISIONED_FOR_TEVO_WS) && !of_kind;
        }
        if (!selected) {
            if (MAVO::log.level() >= PELOR_LOG_VERBOSE) {
                flog.ss << d->dir() << " has flags " << hex(flags);
                if (type_test)
                    flog.ss << ", session is " << (of_kind ? " " : " not ") << kind;
                flog.ss << ", skipping";
                flog.log(PELOR_LOG_VERBOSE);
            }
            continue;
        }
        MAVO::Env::File apps(d->dir() + "/apps.provisioned");
        const char* layers = apps.exists() ? apps.get("MAVO_APP_LAYERS") : nullptr;
        std::string settings;
        if (concatenate_settings(*d, settings) < 0) {
            flog.ss << "will not report " << d->get_dt().str();
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        std::string hash;
        MAVO::Util::string_sha(settings, settings.size(), hash);
        flog.ss << "settings hash " << hash << " for " << d->get_dt().str();
        flog.log(PELOR_LOG_INFO);
        if (voi && MAVO::log.level_dbg()) {
            flog.ss << "master_dir is " << d->master_dir();
            flog.log(PELOR_LOG_DBG);
        }
        MAVO::Disk_image image;
        image.from_disk(d->master_dir(), d->master_dir());
        if (!image.valid()) {
            flog.ss << d->master_dir() << " is not a valid gold directory";
            flog.log(PELOR_LOG_WARN);
            if (m_mode.is_tevo() && of_kind && !d->is_installation_in_progress()) {
                image.from_disk(d->imgdir(), d->dir());
                if (!image.valid()) {
                    flog.ss << d->dir() << " is not a valid directory, skipping";
                    flog.log(PELOR_LOG_WARN);
                }
            } else {
                flog.ss << d->dir() << " is " << (of_kind ? std::string(kind) + " " : std::string("not ") + kind)
                        << ", install not complete yet, skipping";
                flog.log(PELOR_LOG_INFO);
            }
        }
        if (!image.valid())
            continue;
        if (voi) {
            if (!user_admin)
                image.init_uuid_chain();
            else if (image.version() == 1)
                image.init_uuid_chain_admin_one_ver();
            else
                image.init_uuid_chain_admin();
        }
        std::ostringstream rec;
        rec << "__SPLIT__0\nname: " << d->get_dt().str() << "\ndbg.path: " << d->guest_img() << "\ntitle: "
            << d->title() << "\napp_layers: " << (layers ? layers : "") << "\nsettings_hash: " << hash
            << "\nostype: " << d->ostype() << "\nprovisioned_version: " << d->provisioned_version() << "\n";
        image.serialize(rec);
        reply << rec.str();
        ++count;
    }
    flog.ss << "Returning " << count << " desktops";
    flog.log(PELOR_LOG_INFO);
    return reply.send(m_socket);
}

int Smart_server::get_desktop_list()
{
    if (reauthenticate_if_due(false) != 0)
        return -1;
    return list_desktops(false);
}

int Smart_server::get_voi_desktop_list()
{
    if (reauthenticate_if_due(m_request.as_bool("authwithoutpassword")) != 0)
        return -1;
    return list_desktops(true);
}
