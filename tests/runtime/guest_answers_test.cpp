// The fixed-layout answers: flag bytes reported once, text fields cut with a final zero, the
// interface and disk records and what does not fit in them, the host time and the watermark.
#include "guest_fixture.h"
#include "guest_io.h"

using namespace guest_test;

namespace {

class GuestAnswers : public Guest_channel_test {
protected:
    std::string answer_to(uint32_t cmd)
    {
        const auto a = command(cmd);
        EXPECT_EQ(a.size(), 1u) << char(cmd);
        return a.empty() ? "" : a[0].body;
    }
    static std::string field(const std::string& record, size_t at, size_t size)
    {
        const std::string f = record.substr(at, size);
        return f.substr(0, f.find('\0'));
    }
    static int32_t i32(const std::string& record, size_t at)
    {
        int32_t v;
        memcpy(&v, record.data() + at, 4);
        return v;
    }
};

TEST_F(GuestAnswers, FlagsReportedOnce)
{
    state.set_flag(State_flag::notify_onetime_reboot);
    cfg.set_flag(Cfg_flag::gold_changed);
    EXPECT_EQ(uint8_t(answer_to('F')[0]), 0x01 | 0x02 | 0x10 | 0x40 | 0x80);
    EXPECT_EQ(uint8_t(answer_to('F')[0]), 0x01 | 0x02 | 0x10 | 0x40);
    const uint8_t f = uint8_t(answer_to('f')[0]);
    EXPECT_EQ(f & 0x80, 0x80);
    EXPECT_EQ(f & 0x40, 0x40) << "virtio system disk";
    EXPECT_EQ(uint8_t(answer_to('f')[0]) & 0x80, 0);
    // The system disk keeps no changes when it is a snapshot, or a delta only for the join.
    cfg.set_flag(Cfg_flag::run_image_is_readonly);
    EXPECT_EQ(uint8_t(answer_to('F')[0]) & 0x10, 0);
    cfg.clear_flag(Cfg_flag::run_image_is_readonly);
    cfg.set_flag(Cfg_flag::needs_ad_join);
    cfg.set_flag(Cfg_flag::delta_only_for_ad_join);
    state.set_flag(State_flag::ad_join_reported);
    EXPECT_EQ(uint8_t(answer_to('F')[0]) & 0x10, 0);
}

TEST_F(GuestAnswers, DeploymentMode)
{
    const struct {
        unsigned pelor_flags;
        int tevo;
        uint8_t byte;
    } table[] = {
        {PELOR_SFLG_GOLD, 0, 0x01},
        {PELOR_SFLG_PROVISIONED_FOR_VDI, 0, 0x00},
        {PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_PROVISIONED_LONG_VDI | PELOR_SFLG_PROVISIONED_STATIC, 0, 0x0C},
        {PELOR_SFLG_PROVISIONED_FOR_TEVO, 1, 0x02},
    };
    for (auto& row : table) {
        cfg.pelor_flags = row.pelor_flags;
        state.tevo_mode = row.tevo;
        EXPECT_EQ(uint8_t(answer_to('M')[0]), row.byte) << row.pelor_flags;
    }
}

TEST_F(GuestAnswers, DomainParametersCutAndPasswordNeverLogged)
{
    command('S');
    EXPECT_EQ(answer_to('A'), std::string(1024, '\0'));
    cfg.set_flag(Cfg_flag::ad_joinable_guest);
    cfg.ad_domain = std::string(300, 'd');
    cfg.ad_admin_username = std::string(300, 'u');
    cfg.ad_admin_password = "Pw-" + std::string(297, 'p');
    const std::string a = answer_to('A');
    ASSERT_EQ(a.size(), 1024u);
    EXPECT_EQ(field(a, 0, 256), std::string(255, 'd'));
    EXPECT_EQ(field(a, 256, 256), std::string(255, 'u'));
    EXPECT_EQ(field(a, 512, 256), "Pw-" + std::string(252, 'p'));
    EXPECT_EQ(a[255], '\0');
    EXPECT_EQ(a[511], '\0');
    EXPECT_EQ(a[767], '\0');
    EXPECT_EQ(field(a, 768, 256), "");
    EXPECT_EQ(logs.count("pw=<hidden>"), 2);
    EXPECT_EQ(logs.count("Pw-"), 0);
}

TEST_F(GuestAnswers, ComputerNameCutAtTheField)
{
    EXPECT_EQ(answer_to('C'), std::string(16, '\0'));
    EXPECT_EQ(logs.count("CG: (C) sending computer name: <empty>"), 1);
    cfg.computer_name = "DESKTOP-ABCDEFGHIJ";
    EXPECT_EQ(answer_to('C'), "DESKTOP-ABCDEFG" + std::string(1, '\0'));
    // Two bytes a character in GB2312: seven fit, the eighth would pass byte 15.
    cfg.computer_name = "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96"
                        "\x87";
    const std::string gb = answer_to('C');
    EXPECT_EQ(gb.substr(0, 2), "\xd6\xd0");
    EXPECT_EQ(gb[15], '\0');
}

TEST_F(GuestAnswers, HostTimeFields)
{
    uint16_t f[6];
    host_time_fields(1709618828, f);  // 2024-03-05 06:07:08 UTC
    EXPECT_EQ(std::vector<uint16_t>(f, f + 6), (std::vector<uint16_t>{124, 2, 5, 6, 7, 8}));
}

TEST_F(GuestAnswers, FixedTexts)
{
    const auto i = command('i');
    ASSERT_EQ(i.size(), 2u);
    EXPECT_EQ(field(i[0].body, 0, 16), "10.0.2.4");
    EXPECT_EQ(field(i[1].body, 0, 16), "10.0.2.2");
    cfg.nic1_model = "e1000";
    cfg.nic2_model = "virtio";
    const auto r = command('R');
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(field(r[0].body, 0, 1024), "e1000");
    EXPECT_EQ(field(r[1].body, 0, 1024), "virtio");
    cfg.user_net_disabled = 1;
    EXPECT_EQ(field(answer_to('j'), 0, 16), "1");
    cfg.user_net_disabled = 0;
    command('S');
    state.guest_timezone = "China Standard Time";
    EXPECT_EQ(field(answer_to('z'), 0, 256), "China Standard Time");
}

_NetCardCfg nic(const std::string& mac, const std::string& ip, const std::string& pgtype = "")
{
    _NetCardCfg n;
    n.mac = mac;
    n.ipaddr = ip;
    n.subnet = "255.255.255.0";
    n.gw = "10.1.0.1";
    n.dns1 = "10.1.0.2";
    n.dns2 = "10.1.0.3";
    n.pgtype = pgtype;
    n.is_default_gateway = 1;
    return n;
}

TEST_F(GuestAnswers, InterfaceRecords)
{
    constexpr size_t R = guest_nic_params_size;
    cfg.desktop_nics = {nic("52:54:00:00:00:01", "10.1.0.5"), nic("52:54:00:00:00:02", "10.1.0.6", "VLAN")};
    cfg.extra_nics = {nic("52:54:00:00:00:03", "10.1.0.7")};
    // NAT: the first card's MAC, DHCP, the node's DNS servers or none.
    cfg.nic2_dns1 = "8.8.8.8";
    std::string a = answer_to('I');
    ASSERT_EQ(a.size(), 784u);
    EXPECT_EQ(field(a, 0, 18), "52:54:00:00:00:01");
    EXPECT_EQ(field(a, 18, 16), "");
    EXPECT_EQ(field(a, 66, 16), "8.8.8.8");
    EXPECT_EQ(field(a, 82, 16), "0.0.0.0");
    EXPECT_EQ(i32(a, 100), 0);
    EXPECT_EQ(i32(a, 104), 0);
    EXPECT_EQ(i32(a, 108), 0);
    // The further cards always carry their own addresses.
    EXPECT_EQ(field(a, R + 18, 16), "10.1.0.6");
    EXPECT_EQ(i32(a, R + 104), 1);
    EXPECT_EQ(i32(a, R + 108), 0) << "VLAN port group";
    EXPECT_EQ(field(a, 2 * R + 18, 16), "10.1.0.7");
    EXPECT_EQ(i32(a, 2 * R + 108), 1);
    EXPECT_EQ(a.substr(3 * R), std::string(784 - 3 * R, '\0'));
    // Bridged: the first card's own addresses.
    state.nic2_nat = false;
    a = answer_to('I');
    EXPECT_EQ(field(a, 18, 16), "10.1.0.5");
    EXPECT_EQ(i32(a, 100), 1);
    EXPECT_EQ(i32(a, 104), 1);
    EXPECT_EQ(i32(a, 108), 1);

    // More cards than records: the first seven, a warning, nothing past the answer.
    for (int n = 4; n <= 9; ++n)
        cfg.extra_nics.push_back(nic("52:54:00:00:00:0" + std::to_string(n), "10.1.0." + std::to_string(n + 4)));
    a = answer_to('I');
    ASSERT_EQ(a.size(), 784u);
    EXPECT_EQ(field(a, 6 * R, 18), "52:54:00:00:00:07");
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "7 of 9 network interfaces"), 1);
}

TEST_F(GuestAnswers, DiskRecords)
{
    constexpr size_t R = guest_disk_params_size;
    cfg.system_disk_size = 40;
    cfg.user_disk_size = 10;
    cfg.system_disk_serial = "SYS1";
    cfg.disk_serial = "U1";
    std::string a = answer_to('d');
    ASSERT_EQ(a.size(), 4096u);
    EXPECT_EQ((std::vector<int32_t>{i32(a, 0), i32(a, 4), i32(a, 8), i32(a, 12)}),
              (std::vector<int32_t>{66, 0, 40, 1}));
    EXPECT_EQ(field(a, 16, 64), "virtio");
    EXPECT_EQ(field(a, 80, 48), "SYS1");
    EXPECT_EQ((std::vector<int32_t>{i32(a, R), i32(a, R + 8), i32(a, R + 12)}), (std::vector<int32_t>{67, 10, 2}));
    EXPECT_EQ(field(a, R + 80, 48), "U1-user");
    EXPECT_EQ(a.substr(2 * R), std::string(4096 - 2 * R, '\0'));

    _DiskCfg data;
    data.id = "12";
    data.virtio_busid = 5;
    data.size = 100;
    data.bus = "scsi";
    cfg.disks = {data};
    data.id = "13";
    cfg.hot_disks = {data};
    a = answer_to('d');
    EXPECT_EQ((std::vector<int32_t>{i32(a, 2 * R), i32(a, 2 * R + 4), i32(a, 2 * R + 8), i32(a, 2 * R + 12)}),
              (std::vector<int32_t>{12, 5, 100, 3}));
    EXPECT_EQ(field(a, 2 * R + 80, 48), "U1-12");
    EXPECT_EQ(i32(a, 3 * R + 12), 4);
    // Thirty data disks fit; the thirty-first is left out with a warning.
    cfg.hot_disks.clear();
    cfg.disks.assign(31, data);
    for (int n = 0; n < 31; ++n)
        cfg.disks[n].id = std::to_string(100 + n);
    a = answer_to('d');
    ASSERT_EQ(a.size(), 4096u);
    EXPECT_EQ(i32(a, 31 * R), 129);
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "30 of 31 data disks"), 1);
}

TEST_F(GuestAnswers, Watermark)
{
    EXPECT_EQ(get_watermark_info_message(nullptr), -1);
    cfg.watermark_switch = 1;
    cfg.watermark_gradient = 300;
    cfg.watermark_content = std::string(200, 'w');
    const std::string a = answer_to('u');
    ASSERT_EQ(a.size(), 288u);
    EXPECT_EQ(a[2], 1);
    EXPECT_EQ(a[9], 1) << "customize number default";
    EXPECT_EQ(a[10], 6) << "content size default";
    uint16_t gradient;
    memcpy(&gradient, a.data() + 14, 2);
    EXPECT_EQ(gradient, 300);
    EXPECT_EQ(field(a, 16, 8), "000000");
    EXPECT_EQ(field(a, 32, 128), std::string(127, 'w'));
    EXPECT_EQ(field(a, 160, 128), "<unknown>");
    cfg.watermark_switch = 0;
    cfg.watermark_gradient = 0;
    cfg.watermark_content = std::string();
}

}  // namespace
