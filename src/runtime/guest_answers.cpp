// The answers with a fixed layout that the guest-service agent asks for while it configures the
// guest: flag bytes, text fields and records, all built from cfg and state. Text fields are cut
// to their size minus one and always end with a zero byte.
#include <iconv.h>
#include <strings.h>

#include <cstring>
#include <ctime>

#include "configuration_phases.h"
#include "guest_io.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/pubaddr.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "runtime_core.h"

namespace Runtime {

// Needs a size of at least 1, since size - 1 would wrap round at zero. A text of 20 bytes in a
// field of 16 leaves 15 bytes and the zero. Bytes after the zero are not touched, so callers clear
// their buffers first. The cut counts bytes and may split a multi-byte character.
void put_text(char* field, size_t size, const std::string& text)
{
    const size_t n = std::min(text.size(), size - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

namespace {

// Copied bytewise because a record's start in a char buffer need not be aligned for an int32_t.
// The value goes out in the host's byte order.
void put_i32(char* at, int32_t value) { memcpy(at, &value, sizeof value); }

// Collects the flag byte and its log text in one step, so that the log names just the bits that
// were set.
struct Flag_builder {
    uint8_t byte = 0;
    std::string text;
    void add(bool on, uint8_t bit, const char* what)
    {
        if (!on)
            return;
        byte |= bit;
        text += what;
    }
};

// Reading clears the flag, so the guest is told once per event.
bool take_state_flag(State_flag bit)
{
    const bool on = state.flag(bit);
    state.clear_flag(bit);
    return on;
}

std::string or_zero_address(const Text& text) { return text ? text.str() : "0.0.0.0"; }

// One record of "I".
struct Nic_record {
    // The order of these members counts: bridged fills them by position.
    std::string mac, ip, mask, gw, dns1, dns2;
    int32_t default_gw = 0, is_static = 0, not_vlan = 0;

    void put(char* at) const
    {
        put_text(at, 18, mac);
        put_text(at + 18, 16, ip);
        put_text(at + 34, 16, mask);
        put_text(at + 50, 16, gw);
        put_text(at + 66, 16, dns1);
        put_text(at + 82, 16, dns2);
        // The texts end at byte 98 (18 + 5 * 16), and the numbers start at 100 to fall on a
        // multiple of four. Bytes 98 and 99 are not written here and stay zero only because
        // nic_params clears the buffer.
        put_i32(at + 100, default_gw);
        put_i32(at + 104, is_static);
        put_i32(at + 108, not_vlan);
    }
    static Nic_record bridged(const _NetCardCfg& nic)
    {
        Nic_record r{nic.mac, nic.ipaddr, nic.subnet, nic.gw, nic.dns1, nic.dns2};
        r.default_gw = static_cast<int32_t>(nic.is_default_gateway);
        r.is_static = 1;
        // The field is inverted: "VLAN" gives 0, every other port group type 1.
        r.not_vlan = nic.pgtype == "VLAN" ? 0 : 1;
        return r;
    }
};

// A record fills 128 bytes: four numbers of 4, a bus name of 64 and a serial of 48. The text
// fields keep at most 63 and 47 bytes.
void put_disk(char* at, int32_t id, int32_t busid, int32_t size, int32_t kind, const std::string& bus,
              const std::string& serial)
{
    put_i32(at, id);
    put_i32(at + 4, busid);
    put_i32(at + 8, size);
    put_i32(at + 12, kind);
    put_text(at + 16, 64, bus);
    put_text(at + 80, 48, serial);
}

}  // namespace

// --- Builders ---

uint8_t feature_flags(std::string& text)
{
    // Not a pure query: building the byte uses up the one-time reboot flag, so an extra call, say
    // for logging, would take it away from the guest.
    Flag_builder f;
    f.add(true, 0x01, "networking, ");
    f.add(cfg.flag(Cfg_flag::sync_time), 0x02, "sync time, ");
    f.add(cfg.flag(Cfg_flag::sync_tz), 0x04, "sync time zone, ");
    f.add(static_cast<bool>(cfg.computer_name), 0x08, "set computer name, ");
    // True only when the delta exists just for the domain join and that join has been reported.
    // Until then the guest still sees a persistent system disk, unless the image is read-only.
    const bool delta_for_join = cfg.flag(Cfg_flag::needs_ad_join) && cfg.flag(Cfg_flag::delta_only_for_ad_join) &&
                                state.flag(State_flag::ad_join_reported);
    f.add(!cfg.flag(Cfg_flag::run_image_is_readonly) && !delta_for_join, 0x10, "persistent system disk, ");
    f.add(cfg.flag(Cfg_flag::save_win_proflist), 0x20, "save ProfileList, ");
    f.add(cfg.flag(Cfg_flag::linux_sso_enabled), 0x40, "linux sso, ");
    f.add(take_state_flag(State_flag::notify_onetime_reboot), 0x80, "onetime_reboot, ");
    text = f.text;
    return f.byte;
}

uint8_t service_feature_flags(std::string& text)
{
    Flag_builder f;
    f.add(cfg.flag(Cfg_flag::linux_sso_create_account), 0x01, "create user account, ");
    // The mere presence of the variable counts; an empty value sets the bit too.
    f.add(MAVO::env->get("MAVO_DBG_GUEST") != nullptr, 0x02, "development build, ");
    f.add(cfg.linux_guest_homes != 0, 0x04, "create guest home directories, ");
    f.add(is_pool_instance(), 0x08, "is pool instance, ");
    // Modes 0 and 2 have a bit each; for any other mode both bits stay clear.
    f.add(cfg.userdisk_mode == 0, 0x10, "redirect profile directory, ");
    f.add(cfg.userdisk_mode == 2, 0x20, "redirect user directories, ");
    f.add(strcasecmp(cfg.hard_drive_type.str().c_str(), "virtio") == 0, 0x40, "hard drive type is virtio");
    // Read before it is cleared, so only the first answer after a change carries the bit. As with
    // feature_flags, each call must lead to an answer.
    const bool changed = cfg.flag(Cfg_flag::gold_changed);
    cfg.clear_flag(Cfg_flag::gold_changed);
    f.add(changed, 0x80, "gold changed since last reboot, ");
    text = f.text;
    return f.byte;
}

uint8_t deployment_mode_flags(std::string& text)
{
    Flag_builder f;
    if (is_gold()) {
        f.add(true, 0x01, "gold, ");
    } else {
        // Being provisioned has no bit of its own; the guest knows it by the missing 0x01. A long
        // provisioned tevo desktop without the static flag gives 0x08 | 0x02 = 0x0a.
        f.text += "provisioned, ";
        f.add(is_long_provisioned(), 0x08, "long, ");
        f.add(cfg.pelor_flags & PELOR_SFLG_PROVISIONED_STATIC, 0x04, "static, ");
    }
    f.add(is_tevo_mode(), 0x02, "tevo, ");
    text = f.text;
    return f.byte;
}

// False without a session, because the null test stands before the calls on it.
bool has_gpu_image() { return !is_tevo_mode() && cfg.session && cfg.session->is_gpu() && !cfg.session->is_rud(); }

void host_time_fields(time_t now, uint16_t out[6])
{
    tm t{};
    gmtime_r(&now, &t);
    // The values go out as struct tm keeps them, in UTC: years since 1900 and months from 0. For
    // 15 March 2024 the first three are 124, 2 and 15.
    const int fields[6] = {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint16_t>(fields[i]);
}

void ad_params(char out[guest_ad_params_size])
{
    // Clearing comes first, so a guest that cannot join a domain gets an all-zero record instead
    // of no answer.
    memset(out, 0, guest_ad_params_size);
    if (!cfg.flag(Cfg_flag::ad_joinable_guest))
        return;
    put_text(out, 256, cfg.ad_domain.str());
    put_text(out + 256, 256, cfg.ad_admin_username.str());
    // The password lies in plain text at offset 512, so the record as a whole must not be logged.
    put_text(out + 512, 256, cfg.ad_admin_password.str());
    put_text(out + 768, 256, cfg.ad_domain_ou.str());
}

// Returns how many records were filled. Those behind them stay zero, which is how a reader of the
// fixed-size block can tell them apart.
size_t nic_params(char out[guest_nic_records * guest_nic_params_size])
{
    memset(out, 0, guest_nic_records * guest_nic_params_size);
    std::vector<Nic_record> records;
    if (is_tevo_mode()) {
        // In this mode there is exactly one record, and its MAC address comes from the state's
        // report, not from the configured cards.
        Nic_record r;
        r.mac = state.report.macaddr;
        // A fixed address is sent only for a card that is not on NAT and has one configured.
        // Otherwise address, mask and gateway stay empty and is_static stays 0.
        if (!state.nic2_nat && cfg.nic2_ipv4_addr) {
            r.ip = cfg.nic2_ipv4_addr.str();
            r.mask = cfg.nic2_ipv4_mask.str();
            r.gw = cfg.nic2_ipv4_gateway.str();
            r.dns1 = or_zero_address(cfg.nic2_dns1);
            r.dns2 = or_zero_address(cfg.nic2_dns2);
            r.default_gw = r.is_static = 1;
        } else {
            r.dns1 = or_zero_address(cfg.nic2_dns1);
            r.dns2 = "0.0.0.0";
        }
        records.push_back(r);
    } else {
        for (size_t i = 0; i < cfg.desktop_nics.size(); ++i) {
            const _NetCardCfg& nic = cfg.desktop_nics[i];
            // Only the first card can be on NAT. Its record carries just the MAC address and the
            // DNS servers; all later cards are described in full from their configuration.
            if (i > 0 || !state.nic2_nat) {
                records.push_back(Nic_record::bridged(nic));
                continue;
            }
            Nic_record r;
            r.mac = nic.mac;
            r.dns1 = or_zero_address(cfg.nic2_dns1);
            r.dns2 = or_zero_address(cfg.nic2_dns2);
            records.push_back(r);
        }
        for (const _NetCardCfg& nic : cfg.extra_nics)
            records.push_back(Nic_record::bridged(nic));
    }
    if (records.size() > guest_nic_records) {
        MAVO::log.printf(PELOR_LOG_WARN, "the guest learns of %zu of %zu network interfaces, the rest do not fit",
                         guest_nic_records, records.size());
        // Must happen before the records are written, since `out` has room for guest_nic_records
        // only. Extra cards stand last in the list and are the first to be dropped.
        records.resize(guest_nic_records);
    }
    for (size_t i = 0; i < records.size(); ++i)
        records[i].put(out + i * guest_nic_params_size);
    for (size_t i = 0; i < records.size(); ++i) {
        const Nic_record& r = records[i];
        MAVO::log.printf(PELOR_LOG_INFO,
                         "CG: (I) sending NIC2 params nicnum=%zu mac=%s ip=%s,netmask=%s, gw=%s, dns1=%s, dns2=%s ", i,
                         r.mac.c_str(), r.ip.c_str(), r.mask.c_str(), r.gw.c_str(), r.dns1.c_str(), r.dns2.c_str());
    }
    return records.size();
}

size_t disk_params(char out[guest_disk_records * guest_disk_params_size])
{
    memset(out, 0, guest_disk_records * guest_disk_params_size);
    const std::string& bus = cfg.hard_drive_type.str();
    // The system disk and the user disk always take the first two records, whatever their sizes,
    // so data disks start at the third.
    put_disk(out, 66, 0, cfg.system_disk_size, 1, bus, cfg.system_disk_serial);
    put_disk(out + guest_disk_params_size, 67, 0, cfg.user_disk_size, 2, bus, cfg.disk_serial + "-user");
    size_t count = 2;
    const size_t data_disks = cfg.disks.size() + cfg.hot_disks.size();
    if (data_disks > guest_disk_records - 2)
        MAVO::log.printf(PELOR_LOG_WARN, "the guest learns of %zu of %zu data disks, the rest do not fit",
                         guest_disk_records - 2, data_disks);
    for (const auto* list : {&cfg.disks, &cfg.hot_disks}) {
        // The kind tells the guest which list a data disk comes from: 3 for cfg.disks, 4 for
        // cfg.hot_disks. The hot disks come second, so they lose out first when room is short.
        const int32_t kind = list == &cfg.disks ? 3 : 4;
        for (const _DiskCfg& disk : *list) {
            // Tested before each write, as one record more would run past the end of `out`.
            if (count == guest_disk_records)
                return count;
            // An id such as "70" becomes the number 70 and the end of the serial, "<serial>-70".
            // atoi gives 0 for an id that does not begin with a number.
            put_disk(out + count * guest_disk_params_size, atoi(disk.id.c_str()), disk.virtio_busid, disk.size, kind,
                     disk.bus, cfg.disk_serial + "-" + disk.id);
            ++count;
        }
    }
    return count;
}

void computer_name_field(char out[16])
{
    // The name is sent in GB2312, where a Chinese character takes two bytes: seven of them fill 14
    // bytes and leave room for the zero. The result of the conversion is not looked at; without a
    // configured name the field is all zeros.
    char buffer[16] = {};
    if (cfg.computer_name)
        Utf8ToGb2312(cfg.computer_name.c_str(), cfg.computer_name.str().size(), buffer, sizeof buffer);
    memcpy(out, buffer, 16);
    // Needed because a conversion that fills all 16 bytes leaves no ending zero.
    out[15] = '\0';
}

int get_watermark_info_message(watermark_info_t* info)
{
    if (!info) {
        MAVO::log.printf(PELOR_LOG_ERR, "get_watermark_info_message info is null");
        return -1;
    }
    // The structure is sent as raw bytes, so whatever is not set below must be zero and not old
    // stack content.
    memset(info, 0, sizeof *info);
    // The casts keep the low 8 bits, so a configured 300 would arrive as 44. Only the gradient
    // below has 16 bits.
    info->on_off = static_cast<uint8_t>(cfg.watermark_switch);
    info->account_flag = static_cast<uint8_t>(cfg.watermark_account_flag);
    info->ip_flag = static_cast<uint8_t>(cfg.watermark_ip_flag);
    info->mac_flag = static_cast<uint8_t>(cfg.watermark_mac_flag);
    info->time_flag = static_cast<uint8_t>(cfg.watermark_time_flag);
    info->fullscreen_flag = static_cast<uint8_t>(cfg.watermark_fullscreen_flag);
    info->show_type = static_cast<uint8_t>(cfg.watermark_show_type);
    info->customize_number = static_cast<uint8_t>(cfg.watermark_customize_number);
    info->content_size = static_cast<uint8_t>(cfg.watermark_content_size);
    info->border_width = static_cast<uint8_t>(cfg.watermark_border_width);
    info->transparency = static_cast<uint8_t>(cfg.watermark_transparency);
    info->border_transparency = static_cast<uint8_t>(cfg.watermark_border_transparency);
    info->gradient = static_cast<uint16_t>(cfg.watermark_gradient);
    put_text(info->content_color, sizeof info->content_color, cfg.watermark_content_color.str());
    put_text(info->border_color, sizeof info->border_color, cfg.watermark_border_color.str());
    put_text(info->content, sizeof info->content, cfg.watermark_content.str());
    const std::string user = cfg.user ? cfg.user->name() : "<unknown>";
    MAVO::log.printf(PELOR_LOG_INFO, "3D get_watermark_info_message user(%s)", user.c_str());
    // A user object with an empty name leaves the field zero, while a missing user object sends
    // the text "<unknown>".
    if (!user.empty())
        put_text(info->user, sizeof info->user, user);
    return static_cast<int>(sizeof *info);
}

// Returns 0 when the whole input was converted, otherwise -1. On bad input or a full buffer, `out`
// keeps the part converted so far; when the pair of encodings is not supported, it is not touched
// at all.
int code_convert(const char* from, const char* to, const char* in, size_t inlen, char* out, size_t outlen)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    // Has to come before iconv, which counts outlen down. The cleared rest ends the text, but only
    // if the output is shorter than the buffer.
    memset(out, 0, outlen);
    char* src = const_cast<char*>(in);
    char* dst = out;
    const size_t rc = iconv(cd, &src, &inlen, &dst, &outlen);
    iconv_close(cd);
    return rc == static_cast<size_t>(-1) ? -1 : 0;
}

int Utf8ToGb2312(const char* in, size_t inlen, char* out, size_t outlen)
{
    return code_convert("utf-8", "gb2312", in, inlen, out, outlen);
}

int Gb2312ToUtf8(const char* in, size_t inlen, char* out, size_t outlen)
{
    return code_convert("gb2312", "utf-8", in, inlen, out, outlen);
}

// --- The answers ---

void Guest_io::on_features(const guest_msg_header& h)
{
    std::string text;
    const uint8_t byte = feature_flags(text);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (F) sending features flags 0x%02x %s", byte, text.c_str());
    answer_byte(h, byte);
}

void Guest_io::on_service_features(const guest_msg_header& h)
{
    std::string text;
    const uint8_t byte = service_feature_flags(text);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (f) sending service feature flags 0x%02x %s", byte, text.c_str());
    answer_byte(h, byte);
}

void Guest_io::on_deployment_mode(const guest_msg_header& h)
{
    std::string text;
    const uint8_t byte = deployment_mode_flags(text);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (M) sending deployment mode flags: 0x%02x %s", byte, text.c_str());
    answer_byte(h, byte);
}

void Guest_io::on_image_type(const guest_msg_header& h)
{
    const uint8_t byte = static_cast<uint8_t>(cfg.image_type);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (O) send image type flags 0x%02x %s", byte, "");
    answer_byte(h, byte);
}

void Guest_io::on_gpu_image(const guest_msg_header& h)
{
    const uint8_t byte = has_gpu_image() ? 1 : 0;
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (U) send image gpu resource flags 0x%02x %s", byte, "");
    answer_byte(h, byte);
}

void Guest_io::on_client_image(const guest_msg_header& h)
{
    const uint8_t byte = cfg.session && cfg.session->is_rud() ? 1 : 0;
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (v) send image rud flags 0x%02x %s", byte, "");
    answer_byte(h, byte);
}

void Guest_io::on_data_copy(const guest_msg_header& h)
{
    const uint8_t byte = cfg.data_copy_switch ? 1 : 0;
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (D) sending data copy switch %s (0x%02x)", byte ? "on" : "off", byte);
    answer_byte(h, byte);
}

void Guest_io::on_computer_name(const guest_msg_header& h)
{
    char field[16];
    computer_name_field(field);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (C) sending computer name: %s", field[0] ? field : "<empty>");
    answer(h, field, sizeof field);
}

void Guest_io::on_user_net(const guest_msg_header& h)
{
    char field[16] = {};
    put_text(field, sizeof field, cfg.user_net_disabled ? "1" : "0");
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (j) sending user_net_disabled=%s", field);
    answer(h, field, sizeof field);
}

void Guest_io::on_management_address(const guest_msg_header& h)
{
    std::string address;
    // A failed lookup still gets an answer, a field of zeros, so the guest is not left waiting.
    if (MAVO::Config::management_ipaddr(0, address) < 0)
        address.clear();
    char field[32] = {};
    put_text(field, sizeof field, address);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (P) sending management ipaddr: %s", field);
    answer(h, field, sizeof field);
}

void Guest_io::on_timezone(const guest_msg_header& h)
{
    // Until vm_started is set the request gets no answer at all, not an empty one. The host time
    // and the domain parameters follow the same rule.
    if (!vm_started)
        return;
    char field[256] = {};
    put_text(field, sizeof field, state.guest_timezone);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (z) sending timezone '%s'", field);
    answer(h, field, sizeof field);
}

void Guest_io::on_nic_models(const guest_msg_header& h)
{
    char nic1[1024] = {}, nic2[1024] = {};
    put_text(nic1, sizeof nic1, cfg.nic1_model.str());
    put_text(nic2, sizeof nic2, cfg.nic2_model.str());
    // Two separate answers to one request: the guest must read 1024 bytes for the first card and
    // then 1024 for the second, so their order is fixed.
    answer(h, nic1, sizeof nic1);
    answer(h, nic2, sizeof nic2);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (R) sending network device model: nic1_model=%s nic2_model=%s", nic1, nic2);
}

void Guest_io::on_nat_addresses(const guest_msg_header& h)
{
    const char* prefix = "10.0.2";
    char host[16] = {}, gateway[16] = {};
    // The host address ends in 4, the address number under which initialize_inetd forwards smbd.
    // Changing one without the other would cut the guest off from those services.
    snprintf(host, sizeof host, "%s.4", prefix);
    snprintf(gateway, sizeof gateway, "%s.2", prefix);
    answer(h, host, sizeof host);
    answer(h, gateway, sizeof gateway);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (i) sending NIC1 params host=%s, gw=%s", host, gateway);
}

void Guest_io::on_host_time(const guest_msg_header& h)
{
    if (!vm_started)
        return;
    uint16_t fields[6];
    host_time_fields(time(nullptr), fields);
    // The log line turns the raw fields back into a calendar date; the guest gets them without the
    // added 1900 and 1.
    MAVO::log.printf(PELOR_LOG_DBG, "CG: (T) sending host time: %04d-%02d-%02d %02d:%02d:%02d UTC", fields[0] + 1900,
                     fields[1] + 1, fields[2], fields[3], fields[4], fields[5]);
    answer(h, fields, sizeof fields);
}

void Guest_io::on_ad_params(const guest_msg_header& h)
{
    if (!vm_started)
        return;
    char record[guest_ad_params_size];
    ad_params(record);
    // Prints the fields straight from the record, at offsets 0, 256 and 768, and so shows them as
    // cut. The password at 512 is left out on purpose.
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (A) sending AD params: domain=%s admin=%s pw=<hidden> ou=%s", record,
                     record + 256, record + 768);
    answer(h, record, sizeof record);
}

void Guest_io::on_nics(const guest_msg_header& h)
{
    char records[guest_nic_records * guest_nic_params_size];
    // The count is not needed here: the answer always has full length, with unused records as
    // zeros. on_disks does the same.
    nic_params(records);
    answer(h, records, sizeof records);
}

void Guest_io::on_disks(const guest_msg_header& h)
{
    char records[guest_disk_records * guest_disk_params_size];
    disk_params(records);
    answer(h, records, sizeof records);
}

void Guest_io::on_watermark(const guest_msg_header& h)
{
    watermark_info_t info;
    // Cannot fail here, since -1 is returned only for a null pointer.
    get_watermark_info_message(&info);
    MAVO::log.printf(PELOR_LOG_INFO, "CG: (u) send 3D watermark info to guest");
    answer(h, &info, sizeof info);
}

}  // namespace Runtime
