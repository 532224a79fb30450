// The server's checks on what client devices send and see, as tables: which event texts a
// client may queue, and which desktops "get_desktop_list" reports to which kind of device.
#include <gtest/gtest.h>

#include "mavo/session.h"
#include "smart_server.h"

namespace {

TEST(ClientEvents, OnlyClientLevelTextsOfTheFourFields)
{
    struct Case {
        std::string text;
        size_t cap;
        bool ok;
    } cases[] = {
        {"Kiosk|1700000000000000|info|hello", 4096, true},
        {"Kiosk|1|warn|text with | inside", 4096, true},
        {"Kiosk|1|warn|", 4096, true},
        {"Kiosk|1|crit|boom", 4096, false},
        {"Kiosk|1|INFO|case matters", 4096, false},
        {"Kiosk|x1|info|time not digits", 4096, false},
        {"Kiosk||info|no time", 4096, false},
        {"|1|info|no kind", 4096, false},
        {"Kiosk|1|info", 4096, false},
        {"Kiosk|1|info|two\nlines", 4096, false},
        {"Kiosk|1|info|12345", 18, true},
        {"Kiosk|1|info|123456", 18, false},
        {"", 4096, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_client_event(c.text, c.cap), c.ok) << c.text;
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
