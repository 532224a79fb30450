// The server's bounds and selections, as tables: how much payload a request may carry, and
// which desktops "get_desktop_list" reports to which kind of device.
#include <gtest/gtest.h>

#include "mavo/session.h"
#include "smart_server.h"

namespace {

TEST(RequestPayload, BoundByWhatTheRequestCarries)
{
    struct Case {
        bool logged_in;
        std::string text;
        size_t bound;
    } cases[] = {
        {false, "mavo_cmd: login\n", 0},
        {false, "mavo_cmd: user_file_from_client\n", 0},
        {true, "mavo_cmd: upload_block\n", 65536},
        {true, "mavo_cmd: download_some_blocks\n", 4194304u * 4},
        {true, "mavo_cmd: user_file_from_client\n", 4294967295u},
        {true, "mavo_cmd: user_data_sync_log\n", 4294967295u},
        {true, "mavo_cmd: get_desktop_list\n", 0},
        {true, "mavo_cmd: no_such_command\n", 0},
        {true, "mavo_route: cm\nmavo_cmd: upload_block\n", 0},
    };
    for (const auto& c : cases) {
        MAVO::Util::Map request;
        request.parse(c.text, '0');
        EXPECT_EQ(request_payload_bound(c.logged_in, request), c.bound) << c.logged_in << " " << c.text;
    }
}

TEST(DesktopListSelection, WhatEachDeviceSees)
{
    const unsigned ws = PELOR_SFLG_PROVISIONED_FOR_TEVO_WS, drive = PELOR_SFLG_PROVISIONED_FOR_TEVO_DRIVE;
    struct Case {
        const char* what;
        unsigned mask, flags;
        bool rud, admin, shown;
    } cases[] = {
        {"workstation, workstation desktop", ws, ws, true, false, true},
        {"workstation, other RUD desktop", ws, PELOR_SFLG_PROVISIONED_FOR_VDI, true, false, false},
        {"workstation administrator, other RUD desktop", ws, PELOR_SFLG_PROVISIONED_FOR_VDI, true, true, true},
        {"workstation administrator, not RUD", ws, ws, false, true, false},
        {"drive, drive desktop", drive, drive | 0x40, false, false, true},
        {"drive, workstation desktop", drive, ws, true, true, false},
        {"no type", 0, ws | drive, true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rud_list_selects(c.mask, c.flags, c.rud, c.admin), c.shown) << c.what;
}

}  // namespace
