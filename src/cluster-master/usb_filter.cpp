/*
 * Turns the JSON array of USB rules into a map keyed by device, and reports what changed between
 * two successive reads as rules marked add, update or remove. Text passes from read_file through
 * read_usb_rules and read_rule into a local map, which get merges into the current set and
 * update_usb_rule puts in its place. get_changed_rule then compares the two sets, so it has to
 * follow update_usb_rule. One mutex guards both sets; the file is read and parsed before it is
 * taken.
 */
#include "usb_filter.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "mavo/debug.h"
#include "usb_redir.h"

// The host uuid keeps its case, while vid and pid are lowered: "A1", "046D", "C31C" give
// "A1_046d_c31c". The cast matters because tolower is undefined for a negative char.
std::string usb_rule_key(const std::string& host_uuid, const std::string& vid, const std::string& pid)
{
    std::string key = host_uuid + "_";
    for (char c : vid + "_" + pid)
        key += char(tolower((unsigned char)c));
    return key;
}

// The explicit length 3 puts the NUL into the search set; without it the string would end after
// "\n".
bool has_line_end(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

namespace {

// "0x" and four characters; the rule keeps the four as written.
bool id_form(const Json::Value& v) { return v.isString() && v.asString().size() == 6 && v.asString().compare(0, 2, "0x") == 0; }

// One element of the rules array into rule; false (logged) when it is not a valid rule.
bool read_rule(const Json::Value& e, usb_filter_rule& rule)
{
    const Json::Value& vid = e["vid"];
    if (!vid.isString()) {
        MAVO::log.printf(PELOR_LOG_ERR, "invalid vid");
        return false;
    }
    if (!id_form(vid)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "invalid vid");
        return false;
    }
    const Json::Value& pid = e["pid"];
    if (!id_form(pid)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "invalid pid");
        return false;
    }
    // Must be known to be an object before its members are looked up by name below.
    const Json::Value& ext = e["extern"];
    if (!ext.isObject()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "invalid extern");
        return false;
    }
    const Json::Value& host = ext["usb_host_uuid"];
    if (!host.isString()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "invalid host_uuid");
        return false;
    }
    if (host.asString().empty()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "usb_host_uuid is empty");
        return false;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "usb_host_uuid : %s\n", MAVO::Log::printable(host.asString()).c_str());
    const Json::Value& vm = ext["vm_uuid"];
    if (!vm.isString()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "invalid vm_uuid");
        return false;
    }
    std::string version = json_member_text(ext, "usbVersion");
    MAVO::log.printf(PELOR_LOG_NOTE, "usbVersion : %s\n", MAVO::Log::printable(version).c_str());
    // Unlike the checks above, this one does not reject the rule.
    if (!ext["usbVersion"].isString())
        MAVO::log.printf(PELOR_LOG_NOTE, "invalid usbVersion");
    // Stays empty in the stored sets; put_marked fills it in on copies.
    rule.operation.clear();
    rule.usb_host_uuid = host.asString();
    // Drops the "0x": "0x046D" is stored as "046D", case kept.
    rule.vid = vid.asString().substr(2);
    rule.pid = pid.asString().substr(2);
    rule.vm_uuid = vm.asString();
    rule.usbVersion = version;
    for (const std::string* v : {&rule.usb_host_uuid, &rule.vid, &rule.pid, &rule.vm_uuid, &rule.usbVersion})
        if (has_line_end(*v)) {
            MAVO::log.printf(PELOR_LOG_ERR, "usb filter rule for %s dropped: a value holds a line end",
                             MAVO::Log::printable(rule.usb_host_uuid).c_str());
            // The rule is already filled in here, so a caller must discard it on false.
            return false;
        }
    return true;
}

}  // namespace

bool read_usb_rules(const std::string& text, const std::string& path, Usb_rule_map& out)
{
    Json::Value root;
    if (!parse_json_text(text, root)) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to open %s", path.c_str());
        return false;
    }
    if (!root.isArray()) {
        MAVO::log.printf(PELOR_LOG_ERR, "rule's format error");
        return false;
    }
    // A bad element is skipped without failing the file, so "[]" or an array of invalid rules
    // still returns true.
    for (const Json::Value& e : root) {
        if (!e.isObject())
            continue;
        usb_filter_rule rule;
        // For keys that collide, such as 0x046D and 0x046d on one host with the same pid, emplace
        // keeps the first rule.
        if (read_rule(e, rule))
            out.emplace(usb_rule_key(rule.usb_host_uuid, rule.vid, rule.pid), rule);
    }
    return true;
}

// The previous set is still empty afterwards, so get_changed_rule called before any update reports
// each loaded rule as "add".
UsbFilterManager::UsbFilterManager(const std::string& path) : m_path(path) { get(); }

bool UsbFilterManager::read_file(Usb_rule_map& out) const
{
    std::ifstream in(m_path);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    // Tests whether the file opened. Copying through rdbuf sets its flags on text, not on in, so
    // an empty file goes on to the parser as empty text.
    if (!in) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to open %s", m_path.c_str());
        return false;
    }
    return read_usb_rules(text.str(), m_path, out);
}

void UsbFilterManager::get()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "get usb filter form file\n");
    Usb_rule_map read;
    // The result can be ignored: on failure the map stays empty and the merge adds nothing.
    read_file(read);
    std::lock_guard<std::mutex> lock(m_mutex);
    // merge leaves a key already present untouched, so an altered rule is picked up by
    // update_usb_rule, not here.
    m_map_filter_new.merge(read);
    MAVO::log.printf(PELOR_LOG_NOTE, "m_map_filter_new's size is %d\n", int(m_map_filter_new.size()));
}

void UsbFilterManager::update_usb_rule()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "update usb filter rule\n");
    MAVO::log.printf(PELOR_LOG_NOTE, "get usb filter form file\n");
    Usb_rule_map read;
    bool ok = read_file(read);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy, not a move, since a failed read keeps the current set. Both sets are then equal and
    // no stale difference is reported again. Two updates in a row lose the first difference.
    m_map_filter_old = m_map_filter_new;
    if (ok)
        m_map_filter_new = std::move(read);
    else
        MAVO::log.printf(PELOR_LOG_ERR, "keeping the %d usb filter rules read before", int(m_map_filter_new.size()));
    MAVO::log.printf(PELOR_LOG_NOTE, "m_map_filter_new's size is %d\n", int(m_map_filter_new.size()));
}

void UsbFilterManager::get_changed_rule(Usb_rule_map& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    MAVO::log.printf(PELOR_LOG_INFO, "m_map_filter_new's size is %d, m_map_filter_old.size is %d\n",
                     int(m_map_filter_new.size()), int(m_map_filter_old.size()));
    // With old {A, B} and new {A changed, C}, this loop yields A "update" and C "add"; the next
    // yields B "remove". out is not emptied first.
    for (const auto& [key, rule] : m_map_filter_new) {
        auto old = m_map_filter_old.find(key);
        if (old == m_map_filter_old.end())
            filter_info_add(key, rule, out);
        else if (old->second.compare(&rule))
            MAVO::log.printf(PELOR_LOG_NOTE, "filter didn't changed\n");
        else
            filter_info_update(key, rule, out);
    }
    // A removed rule exists only in the old set, so its old values are what the receiver gets.
    for (const auto& [key, rule] : m_map_filter_old)
        if (!m_map_filter_new.count(key))
            filter_info_remove(key, rule, out);
}

void UsbFilterManager::get_changed_rule_through_file(Usb_rule_map& out)
{
    MAVO::log.printf(PELOR_LOG_INFO, "get changed usb filter rule\n");
    // Both calls lock m_mutex, which is not recursive, so it must not be held here.
    update_usb_rule();
    get_changed_rule(out);
    MAVO::log.printf(PELOR_LOG_DBG, "the changed filter's size is %d\n", int(out.size()));
}

void UsbFilterManager::copy_usb_filter(Usb_rule_map& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_map_filter_new;
}

namespace {
// Marks a copy, leaving the stored rule unmarked, and replaces an entry out already has under that
// key.
bool put_marked(const char* operation, const std::string& key, const usb_filter_rule& rule, Usb_rule_map& out)
{
    usb_filter_rule copy = rule;
    copy.operation = operation;
    out[key] = copy;
    return true;
}
}  // namespace

// Like its two siblings it touches no member and takes no lock, so get_changed_rule can call it
// while holding m_mutex.
bool UsbFilterManager::filter_info_add(const std::string& key, const usb_filter_rule& rule, Usb_rule_map& out)
{
    MAVO::log.printf(PELOR_LOG_INFO, "add usb filter\n");
    return put_marked("add", key, rule, out);
}

bool UsbFilterManager::filter_info_update(const std::string& key, const usb_filter_rule& rule, Usb_rule_map& out)
{
    MAVO::log.printf(PELOR_LOG_INFO, "update usb filter info\n");
    return put_marked("update", key, rule, out);
}

bool UsbFilterManager::filter_info_remove(const std::string& key, const usb_filter_rule& rule, Usb_rule_map& out)
{
    MAVO::log.printf(PELOR_LOG_INFO, "remove usb filter info\n");
    return put_marked("remove", key, rule, out);
}
