// The cluster-wide USB redirection rules: which device (vid, pid) of which node goes to which
// virtual server. They live in "~svc/.mavo/usbSettings.json", written by the console; the
// cluster master only reads it, when the console announces a change, and hands out the
// difference between the last two reads.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "mavo/usb.h"

// Rules by key (usb_rule_key). Every map handed in or out holds its own copies.
typedef std::map<std::string, usb_filter_rule> Usb_rule_map;

// host uuid "_" vid "_" pid, with the letters of vid and pid in lower case, so that a rule
// written as 0x046D meets the device the node reports as 46d.
std::string usb_rule_key(const std::string& host_uuid, const std::string& vid, const std::string& pid);

// True when the text holds CR, LF or NUL: such a value would forge lines of a node message.
bool has_line_end(const std::string& text);

// Adds the valid rules of a rules file's text to out (a key already there keeps its rule).
// False, with nothing added, when the text is not JSON or its root is not an array.
bool read_usb_rules(const std::string& text, const std::string& path, Usb_rule_map& out);

class UsbFilterManager {
public:
    // Reads the file once; the previous set starts empty.
    explicit UsbFilterManager(const std::string& path);
    UsbFilterManager(const UsbFilterManager&) = delete;
    UsbFilterManager& operator=(const UsbFilterManager&) = delete;

    // Adds the file's rules to the current set.
    void get();
    // The current set becomes the previous one and the file is read again. A file that cannot
    // be read or parsed keeps the current set, so a console that rewrites it in place never
    // makes every rule vanish for a moment.
    void update_usb_rule();
    // Copies of the rules that differ between the two sets, marked "add", "update" or "remove".
    void get_changed_rule(Usb_rule_map& out);
    void get_changed_rule_through_file(Usb_rule_map& out);
    // Copies of the current set.
    void copy_usb_filter(Usb_rule_map& out);

    static bool filter_info_add(const std::string& key, const usb_filter_rule& rule, Usb_rule_map& out);
    static bool filter_info_update(const std::string& key, const usb_filter_rule& rule, Usb_rule_map& out);
    static bool filter_info_remove(const std::string& key, const usb_filter_rule& rule, Usb_rule_map& out);

    const std::string& path() const { return m_path; }

private:
    // The file's rules into out; false when it cannot be read or parsed.
    bool read_file(Usb_rule_map& out) const;

    std::string m_path;
    Usb_rule_map m_map_filter_old;
    Usb_rule_map m_map_filter_new;
    std::mutex m_mutex;
};
