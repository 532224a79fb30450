// Readers of what nodes report about their USB and PCI devices (JSON texts inside node
// requests), and the device keys that tie a reported USB device to its filter rule.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

#include "mavo/pci.h"
#include "mavo/usb.h"

typedef std::map<std::string, usb_device> Usb_device_map;
typedef std::map<std::string, pci_device> Pci_device_map;

// Parses text as JSON; false when it is not JSON (a document nested too deeply counts as such).
bool parse_json_text(const std::string& text, Json::Value& root);

namespace mystd {
// value in lower-case hexadecimal, right-aligned in width characters (0: as long as needed),
// padded with fill_char when fill is set.
std::string dec2hex(uint16_t value, int width, bool fill, char fill_char);
}

// host uuid "_" vid "_" pid, the ids as four lower-case hexadecimal digits.
std::string usb_device_key(const usb_device& device);

// The device objects of a report's "usb" array into table, by key (a later element with the
// same key replaces the earlier one). 0, or -1 when a member cannot be read at all (the error
// is logged); table then holds what was read before. Elements whose texts hold a line end are
// dropped.
int parse_usb_info(const Json::Value& array, Usb_device_map& table);

// The device objects of a PCI inventory array into table, by slot id (the later element of a
// slot id counts). Elements that are not objects, lack a "busid" or hold a line end are skipped.
void update_pci_devices_helper(const Json::Value& array, Pci_device_map& table);

// The text of a JSON member: strings as they are, numbers and booleans as their text, anything
// else (also a missing member) empty.
std::string json_member_text(const Json::Value& object, const char* name);
