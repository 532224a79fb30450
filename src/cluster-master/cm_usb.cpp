// USB redirection: the table of every node's USB devices, the decisions on plug-in, pull-out,
// virtual-server start and stop and rule changes, and the operations that steer the USB host
// node and the node that runs the virtual server.
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "cm.h"
#include "mavo/containers.h"

namespace {

// Keeps m_usb_devices in step with the nodes' reports and decides in redir when a device should be
// attached to or detached from a virtual server. Events from reports, virtual servers and rule
// changes pair each device with the rule of the same key and end in redir. start_redir and
// stop_redir then message the USB host node; add_usb and del_usb, accepted only from that host,
// are relayed to the node running the virtual server. The result returns through
// usb_redirect_status, which updates the table. m_usb_mutex guards the table and is not recursive,
// so code running under it must not lock it again.
const char* tf(bool b) { return b ? "true" : "false"; }

// A 16-bit id from a text in base 10 or 16; a text that is not wholly such a number reads as 0.
unsigned long number_text(const std::string& text, int base)
{
    if (text.empty())
        return 0;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, base);
    // strtoul skips leading blanks and takes a sign, so both are refused by hand, and the end
    // pointer must reach the terminator. "046d" in base 16 gives 1133, while "12ab" in base 10
    // stops at the a and gives 0.
    return *end == '\0' && text[0] != '-' && text[0] != '+' && !isspace((unsigned char)text[0]) ? v : 0;
}

// The first empty value of a check list logs "<name> is empty in <operation>".
bool any_empty(std::initializer_list<std::pair<const char*, const std::string*>> values, const char* operation)
{
    // The order of the list decides which name is logged when several values are empty.
    for (auto& [name, value] : values)
        if (value->empty()) {
            MAVO::log.printf(PELOR_LOG_ERR, "%s is empty in %s\n", name, operation);
            return true;
        }
    return false;
}

}  // namespace

// Returns false both for text that does not parse and for an exception from the parser, so callers
// need no try block of their own. The parser's error text is not passed on.
bool parse_json_text(const std::string& text, Json::Value& root)
{
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

std::string mystd::dec2hex(uint16_t value, int width, bool fill, char fill_char)
{
    // Four hex digits and the terminator are the most a 16-bit value needs.
    char digits[8];
    snprintf(digits, sizeof(digits), "%x", unsigned(value));
    std::string text = digits;
    // Pads on the left and never shortens: 0x46d with width 4 and '0' becomes "046d". With fill
    // false the padding is made of spaces, not left out.
    if (width > 0 && int(text.size()) < width)
        text.insert(0, size_t(width) - text.size(), fill ? fill_char : ' ');
    return text;
}

// Builds host uuid, vendor and product id, such as "<uuid>_046d_c077". Bus and device numbers are
// not part of it, so two devices with equal ids on one host share one table entry. The keys made
// by usb_rule_key must have the same form, since they are looked up in the same table.
std::string usb_device_key(const usb_device& d)
{
    return d.local_server_uuid + "_" + mystd::dec2hex(d.vid, 4, true, '0') + "_" + mystd::dec2hex(d.pid, 4, true, '0');
}

// Gives an empty text for a missing member, a null, an array or an object, so a caller cannot tell
// these from an empty string. Numbers and booleans come back as text.
std::string json_member_text(const Json::Value& object, const char* name)
{
    if (!object.isObject() || !object.isMember(name))
        return "";
    const Json::Value& v = object[name];
    // asString throws for arrays and objects, hence the test of the type first.
    if (v.isString() || v.isNumeric() || v.isBool())
        return v.asString();
    return "";
}

// Fills table from the reported array; when two entries have the same key the later one wins. An
// entry that is not an object is skipped, but a member of the wrong type ends the parse with -1,
// and devices read before it stay in table. usb_info therefore drops the whole report on -1.
int parse_usb_info(const Json::Value& array, Usb_device_map& table)
{
    for (const Json::Value& e : array) {
        if (!e.isObject()) {
            MAVO::log.printf(PELOR_LOG_NOTE, "%s: invalid value_usb_device\n", "parse_usb_info");
            continue;
        }
        usb_device d;
        try {
            // A missing member reads as 0 or an empty text. One that is present but cannot be
            // converted, such as a string where a number is expected, throws and lands in the
            // catch below.
            auto integer = [&e](const char* name) { return e.isMember(name) ? e[name].asInt() : 0; };
            auto text = [&e](const char* name) { return e.isMember(name) ? e[name].asString() : std::string(); };
            d.busnum = uint8_t(integer("busnum"));
            d.devnum = uint8_t(integer("devnum"));
            d.on = integer("plugin_status") != 0;
            d.redirected = integer("redirect_status") != 0;
            d.redirect_port = uint16_t(integer("port"));
            // The ids arrive as hexadecimal text, while class and subclass are read as decimal. A
            // text that is not a number becomes 0 and does not reject the device.
            d.vid = uint16_t(number_text(text("vid"), 16));
            d.pid = uint16_t(number_text(text("pid"), 16));
            d.class_ = uint8_t(number_text(text("class"), 10));
            d.subclass = uint8_t(number_text(text("subClass"), 10));
            d.name = text("name");
            d.manufacturer = text("manufacturer");
            d.type = text("type");
            d.driver = text("driver");
            d.protocol = text("protocol");
            d.speed = text("rate");
            d.operation_type = text("operation_type");
            d.local_server_uuid = text("usb_host_uuid");
            d.local_server = text("host_ip");
            d.vm_host_server = text("vm_host_server_ip");
            d.vm_uuid = text("vm_uuid");
        } catch (const std::exception& ex) {
            MAVO::log.printf(PELOR_LOG_ERR, "parse_usb_info: %s", ex.what());
            return -1;
        }
        bool line_end = false;
        // Host uuid and address are later written into node messages, whose commands are separated
        // by line ends, so a value with a line end could read as a further line. The test covers
        // every text member; the ids need none because they are already numbers.
        for (const std::string* v : {&d.name, &d.manufacturer, &d.type, &d.driver, &d.protocol, &d.speed,
                                     &d.operation_type, &d.local_server_uuid, &d.local_server, &d.vm_host_server,
                                     &d.vm_uuid})
            line_end = line_end || has_line_end(*v);
        if (line_end) {
            MAVO::log.printf(PELOR_LOG_ERR, "parse_usb_info: a device of %s dropped: a value holds a line end",
                             MAVO::Log::printable(d.local_server_uuid).c_str());
            // Unlike the exception above, this drops one device and goes on with the rest of the
            // report.
            continue;
        }
        table[usb_device_key(d)] = d;
    }
    return 0;
}

const char* Cm::usb_redirect_event_type_to_string(int type)
{
    switch (type) {
    case DEV_PLUG_IN: return "usb device plug in";
    case DEV_PULL_OUT: return "usb device pull out";
    case VM_START: return "vm start";
    case VM_SHUTDOWN: return "vm shutdown";
    case FILTER_CHANGED: return "filter changed";
    default: return "unknown";
    }
}

// --- Publishing. ---

void Cm::format_event_info(std::ostream& out, const std::string& kind, const std::string& subject,
                           const std::string& text)
{
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    std::string line = kind + "|" + std::to_string(us) + "|" + subject + "|" + text;
    // The cut is made on the plain line, before encoding, so it cannot split an XML entity. A long
    // device report loses its tail here, and the encoded event may exceed 8191 characters.
    if (line.size() > 8191)
        line.resize(8191);
    out << "<event>" << MAVO::Util::xml_encode(line) << "</event>\n";
}

// The body is built on the calling thread, so the time in it is that of the event and not of the
// publishing. The task owns its copy of the text but uses this Cm, which must outlive it.
void Cm::push_event_to_queue(const std::string& kind, const std::string& subject, const std::string& text)
{
    std::ostringstream body;
    body << "<list>\n";
    format_event_info(body, kind, subject, text);
    body << "</list>\n";
    // A connect and login per event stalled the main thread for milliseconds each time.
    boost::asio::post(m_usb_events, [this, b = body.str()] { publish_usb_event(b); });
}

bool Cm::usb_channel_declared()
{
    // publish_usb_event changes the flag under the same mutex and holds it through connect, login
    // and send, so this call may wait for a publish in progress.
    std::lock_guard<std::mutex> lock(m_usb_mq_mutex);
    return m_usb_mq_info.declared;
}

void Cm::publish_usb_event(const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_usb_mq_mutex);
    _Mavo_Message_Queue_Info& q = m_usb_mq_info;
    // An event that meets a broker failure is logged and dropped; nothing keeps it for a later
    // attempt.
    if (!m_usb_mq.connect(q.host, q.port, q.tls) || !m_usb_mq.login(q.vhost, q.user, q.password)) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to connect to the usb event broker %s:%d", q.host.c_str(), q.port);
        return;
    }
    // Done once, before the first send: a direct exchange discards a message when no queue is
    // bound for its key. The binding comes last because it names both the exchange and the queue.
    if (!q.declared) {
        if (!m_usb_mq.declareExchange(q.exchange, "direct") || !m_usb_mq.declareQueue(usb_queue_name) ||
            !m_usb_mq.bindQueue(q.exchange, usb_queue_name, q.key)) {
            MAVO::log.printf(PELOR_LOG_WARN, "failed to declare %s and %s", q.exchange.c_str(), usb_queue_name);
            return;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "bind queue: %s to exchange: %s via routing_key: %s", usb_queue_name,
                         q.exchange.c_str(), q.key.c_str());
        // Set only after all three steps succeeded, so a partial failure makes the next event go
        // through them again.
        q.declared = true;
    }
    if (m_usb_mq.send(q.exchange, q.key, body) == 0)
        MAVO::log.printf(PELOR_LOG_DBG, "send session status success");
    else
        MAVO::log.printf(PELOR_LOG_DBG, "send session status failed");
}

// --- Virtual servers in the desktop tables. ---

namespace {
// Searches every node's desktops and returns the first server whose name equals vm_uuid, or null.
// node_uuid may be null and is written only on a match. The result points into the node's table,
// so it must be used before that table changes.
template <class Nodes>
const Desktop* find_virtual_server(Nodes& nodes, const std::string& vm_uuid, std::string* node_uuid)
{
    for (auto& [slot, node] : nodes)
        for (auto& [key, d] : node.desktops)
            if (d.get_is_server() && d.name() == vm_uuid) {
                if (node_uuid)
                    *node_uuid = node.uuid;
                return &d;
            }
    return nullptr;
}
}  // namespace

// A virtual server counts as on when some node's table lists it; no status field of the desktop is
// consulted.
bool Cm::is_virtualserver_on(const std::string& vm_uuid) { return find_virtual_server(m_nodes, vm_uuid, nullptr); }

// Returns false for an empty or unknown vm_uuid and leaves out untouched then. add_usb and del_usb
// rely on that: their string stays empty and is caught by the check that follows.
bool Cm::get_vm_host_uuid(const std::string& vm_uuid, std::string& out)
{
    if (vm_uuid.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "desktop is empty in %s\n", "get_vm_host_uuid");
        return false;
    }
    return find_virtual_server(m_nodes, vm_uuid, &out);
}

bool Cm::get_username(const std::string& vm_uuid, std::string& out)
{
    if (vm_uuid.empty()) {
        MAVO::log.printf(PELOR_LOG_ERR, "desktop is empty in %s\n", "get_username");
        return false;
    }
    // The owner's name comes from the desktop entry, so it can be found only while a node still
    // lists the virtual server. Otherwise out keeps its value.
    const Desktop* d = find_virtual_server(m_nodes, vm_uuid, nullptr);
    if (d)
        out = d->username();
    return d;
}

// --- Inventory and events. ---

void Cm::usb_info(Node_request&, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string& text = request["usb_info"];
    MAVO::log.printf(PELOR_LOG_INFO, "usb_info=%s", text.c_str());
    Json::Value root;
    if (!parse_json_text(text, root)) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to parse usb_info");
        return;
    }
    // The tests run in this order because isMember and the index operator need an object; a report
    // that is an array or a plain value stops at the first.
    if (!root.isObject() || !root.isMember("usb") || !root["usb"].isArray()) {
        MAVO::log.printf(PELOR_LOG_NOTE, "invalide usb_info");
        return;
    }
    // The console gets the report as received, before the devices are read, so it also sees one
    // that parse_usb_info then rejects.
    push_event_to_queue("Report Device", "info", "deviceType=usb|device_info=" + text);
    Usb_device_map reported;
    if (parse_usb_info(root["usb"], reported) != 0)
        return;
    update_usb_info(reported);
}

// Merges a report into the table. An unknown device is stored and raises a plug-in event; a known
// one that is on is refreshed without an event; a known one that is off raises a pull-out event
// and is removed. Devices the report does not mention stay as they are, so absence is not taken as
// a pull-out.
void Cm::update_usb_info(const Usb_device_map& reported)
{
    // Held across the events below. That works because the plug-in and pull-out branches of redir
    // lead only to start_redir and stop_redir, which do not take this mutex; a call from there to
    // clear_usb_redirect_status would deadlock.
    std::lock_guard<std::mutex> lock(m_usb_mutex);
    for (const auto& [key, device] : reported) {
        auto known = m_usb_devices.find(key);
        if (known == m_usb_devices.end()) {
            const usb_device& copy = m_usb_devices[key] = device;
            usb_device_changed_event(copy, DEV_PLUG_IN);
            continue;
        }
        // The redirection state belongs to the cluster master, not to the report.
        usb_device r = device;
        // Without these three lines the assignment below would replace the state set by
        // usb_redirect_status with whatever the report carries.
        r.redirected = known->second.redirected;
        r.redirect_port = known->second.redirect_port;
        r.vm_uuid = known->second.vm_uuid;
        if (r.on) {
            known->second = r;
        } else {
            // The event gets the merged copy: on is false as reported, while redirected and the
            // port come from the table. redir needs both, since it stops nothing for a device not
            // marked as redirected.
            usb_device_changed_event(r, DEV_PULL_OUT);
            m_usb_devices.erase(known);
        }
    }
}

// Returns a copy, so callers can walk the devices without the lock and still reach functions that
// take it, such as clear_usb_redirect_status.
Usb_device_map Cm::usb_devices()
{
    std::lock_guard<std::mutex> lock(m_usb_mutex);
    return m_usb_devices;
}

void Cm::usb_device_changed_event(const usb_device& device, int type)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "usb device status changed\n");
    // A map of one entry lets a single device take the same path through update_redir as a whole
    // table.
    Usb_device_map one{{usb_device_key(device), device}};
    Usb_rule_map rules;
    m_usb_filters.copy_usb_filter(rules);
    update_redir(one, rules, type);
}

// Only the changed rules are paired with the devices, so a device whose rule did not change is
// left alone. The copy from usb_devices matters here, as the FILTER_CHANGED branch of redir may
// lock m_usb_mutex.
void Cm::filter_changed_event()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "usb filter changed\n");
    Usb_rule_map changed;
    m_usb_filters.get_changed_rule_through_file(changed);
    Usb_device_map devices = usb_devices();
    update_redir(devices, changed, FILTER_CHANGED);
}

// Handles the start or stop of one virtual server by going through all devices and acting on those
// whose rule names it. The rule decides, not the vm_uuid stored with the device; redir compares
// the two afterwards.
void Cm::vm_changed_event(const std::string& vm_uuid, int type)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "vm(%s)'s status changed\n", vm_uuid.c_str());
    Usb_device_map devices = usb_devices();
    Usb_rule_map rules;
    m_usb_filters.copy_usb_filter(rules);
    for (const auto& [key, device] : devices) {
        auto rule = rules.find(key);
        if (rule == rules.end()) {
            MAVO::log.printf(PELOR_LOG_NOTE, "%s: can't find filter %s from map_filter\n", "vm_changed_event",
                             key.c_str());
            continue;
        }
        if (rule->second.vm_uuid == vm_uuid)
            redir(&device, &rule->second, type);
        else
            MAVO::log.printf(PELOR_LOG_DBG, "the filter:%s is not for vm:%s\n", key.c_str(), vm_uuid.c_str());
    }
}

// The devices drive the loop: a device without a rule is logged and skipped, and a rule without a
// device is passed over silently. Both maps must use the same form of key.
void Cm::update_redir(const Usb_device_map& devices, const Usb_rule_map& rules, int type)
{
    MAVO::log.printf(PELOR_LOG_INFO, "devices: %d, filters: %d", int(devices.size()), int(rules.size()));
    for (const auto& [key, device] : devices) {
        auto rule = rules.find(key);
        if (rule == rules.end()) {
            MAVO::log.printf(PELOR_LOG_NOTE, "can't find filter %s from map_filter\n", key.c_str());
            continue;
        }
        redir(&device, &rule->second, type);
    }
}

// Chooses for one device and one rule whether to start, stop, clear or only log. It does not
// change the device itself: the table changes when the nodes report the outcome, or at once
// through clear_usb_redirect_status. The branches test different conditions in different orders,
// so a change to one does not carry over to the others.
void Cm::redir(const usb_device* device, const usb_filter_rule* rule, int type)
{
    if (!device) {
        MAVO::log.printf(PELOR_LOG_WARN, "device is null in %s\n", "redir");
        return;
    }
    if (!rule) {
        MAVO::log.printf(PELOR_LOG_WARN, "filter is null in %s\n", "redir");
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "usb redirect event type is: %s\n", usb_redirect_event_type_to_string(type));
    const std::string vid = mystd::dec2hex(device->vid, 4, true, '0');
    const std::string pid = mystd::dec2hex(device->pid, 4, true, '0');
    // Port 0 means none is known and is sent as an empty text; stop_redir does not require the
    // port, so the stop still goes out.
    const std::string port = device->redirect_port ? std::to_string(device->redirect_port) : "";
    const std::string key = usb_device_key(*device);
    const char* k = key.c_str();
    const std::string& vm = rule->vm_uuid;
    auto start = [&] { start_redir(vid, pid, device->local_server, device->local_server_uuid, vm, rule->usbVersion); };
    auto stop = [&](bool update) {
        stop_redir(vid, pid, device->local_server, port, device->local_server_uuid, vm, update, false);
    };
    // These look at two different virtual servers. running asks about the one the rule names,
    // elsewhere about the one the device is attached to. With a device redirected to A and a rule
    // for B, elsewhere is true and running tells whether B is on.
    const bool running = is_virtualserver_on(vm);
    const bool elsewhere = device->redirected && device->vm_uuid != vm;
    auto warn_elsewhere = [&] {
        MAVO::log.printf(PELOR_LOG_WARN, "device:%s has been redirected to another vm:%s, stop redirect\n", k,
                         device->vm_uuid.c_str());
    };
    switch (type) {
    case DEV_PLUG_IN:
        // A start needs the device present, the virtual server on and no redirection yet. When the
        // last is not met, the two warnings tell another virtual server from the same one.
        if (!device->on)
            MAVO::log.printf(PELOR_LOG_WARN, "device is not on, but the type is DEV_PLUG_IN\n");
        else if (!running)
            MAVO::log.printf(PELOR_LOG_NOTE, "in %s, vm:%s is not on\n", "redir", vm.c_str());
        else if (elsewhere)
            warn_elsewhere();
        else if (device->redirected)
            MAVO::log.printf(PELOR_LOG_WARN, "device:%s has been redirected to vm:%s, stop redirect\n", k, vm.c_str());
        else
            start();
        break;
    case DEV_PULL_OUT:
        // The opposite test to the other branches: a pull-out is expected to arrive with on
        // already false.
        if (device->on)
            MAVO::log.printf(PELOR_LOG_WARN, "device:%s is on, but the type is DEV_PULL_OUT\n", k);
        else if (!device->redirected)
            MAVO::log.printf(PELOR_LOG_DBG, "device:%s is not redirected\n", k);
        else if (!running)
            MAVO::log.printf(PELOR_LOG_WARN, "%s: vm(%s) is not on\n", "redir", vm.c_str());
        else
            stop(false);
        break;
    case VM_START:
        // running is not consulted, because the event itself says the virtual server is starting.
        // A device already marked for the same virtual server is started again after a warning;
        // only one attached elsewhere is left alone.
        if (!device->on) {
            MAVO::log.printf(PELOR_LOG_DBG, "device:%s is not on\n", k);
        } else if (elsewhere) {
            warn_elsewhere();
        } else {
            if (device->redirected)
                MAVO::log.printf(PELOR_LOG_WARN, "device:%s has been redirected to vm:%s\n", k, vm.c_str());
            start();
        }
        break;
    case VM_SHUTDOWN:
        // running is not consulted here either, so the stop goes out even when the tables no
        // longer list the virtual server. This is the only branch that asks for
        // update_redirect_status true.
        if (!device->on)
            MAVO::log.printf(PELOR_LOG_NOTE, "device:%s is not on\n", k);
        else if (!device->redirected)
            MAVO::log.printf(PELOR_LOG_NOTE, "device:%s is not redirected\n", k);
        else if (elsewhere)
            warn_elsewhere();
        else
            stop(true);
        break;
    case FILTER_CHANGED:
        // The order matters: with the virtual server off there is nothing to attach to, so the
        // recorded state is cleared whether the rule was added or removed. Only with it running do
        // remove and add lead to a stop or a start.
        if (!device->on)
            MAVO::log.printf(PELOR_LOG_DBG, "device:%s is not on\n", k);
        else if (rule->operation == "remove" && !device->redirected)
            MAVO::log.printf(PELOR_LOG_DBG, "device:%s is not redirected\n", k);
        else if (!running)
            clear_usb_redirect_status(vid, pid, device->local_server_uuid);
        else if (rule->operation == "remove")
            stop(false);
        else if (rule->operation == "add")
            start();
        else
            MAVO::log.printf(PELOR_LOG_NOTE, "usb has been redirected\n");
        break;
    default:
        MAVO::log.printf(PELOR_LOG_ERR, "invalid type in usb redir\n");
    }
}

// --- Operations sent to nodes. ---

void Cm::start_redir(const std::string& vid, const std::string& pid, const std::string& host_ip,
                     const std::string& host_uuid, const std::string& vm_uuid, const std::string& usb_version)
{
    // Asks the USB host node, not the node of the virtual server, to begin serving the device.
    // Nothing is recorded in the device table here; it changes only when usb_redirect_status
    // brings the result.
    MAVO::log.printf(PELOR_LOG_INFO, "start_redir vid:%s pid:%s usb_host_ip:%s usb_host_uuid:%s vm_uuid:%s usbVersion:%s",
                     vid.c_str(), pid.c_str(), host_ip.c_str(), host_uuid.c_str(), vm_uuid.c_str(), usb_version.c_str());
    if (any_empty({{"vid", &vid}, {"pid", &pid}, {"usb_host_ip", &host_ip}, {"usb_host_uuid", &host_uuid},
                   {"vm_uuid", &vm_uuid}},
                  "start_redir"))
        return;
    // An empty version is logged but does not hold back the request, unlike the five values
    // checked above.
    if (usb_version.empty())
        MAVO::log.printf(PELOR_LOG_ERR, "usbVersion is empty in %s\n", "start_redir");
    Slot_t slot = find_node(host_uuid);
    // A negative slot means the node was not found; 0 is a valid slot.
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "server %s not found\n", host_uuid.c_str());
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: start_usbredirserver\n";
    msg.kv("vid", vid).kv("pid", pid).kv("usb_host_ip", host_ip).kv("usb_host_uuid", host_uuid);
    msg.kv("usbVersion", usb_version).kv("vm_uuid", vm_uuid);
    msg.send(slot, 0);
}

// Asks the USB host node to stop serving the device. update and need_response travel as "true" or
// "false" in the message and change nothing in this function.
void Cm::stop_redir(const std::string& vid, const std::string& pid, const std::string& host_ip, const std::string& port,
                    const std::string& host_uuid, const std::string& vm_uuid, bool update, bool need_response)
{
    MAVO::log.printf(PELOR_LOG_INFO,
                     "stop_redir vid:%s pid:%s usb_host_ip:%s usb_host_port:%s usb_host_uuid:%s vm_uuid:%s "
                     "update_redirect_status:%s need_response:%s",
                     vid.c_str(), pid.c_str(), host_ip.c_str(), port.c_str(), host_uuid.c_str(), vm_uuid.c_str(),
                     tf(update), tf(need_response));
    // The port is left out of the check because redir passes an empty one when none is recorded.
    if (any_empty({{"vid", &vid}, {"pid", &pid}, {"usb_host_ip", &host_ip}, {"usb_host_uuid", &host_uuid},
                   {"vm_uuid", &vm_uuid}},
                  "stop_redir"))
        return;
    std::string username;
    if (!get_username(vm_uuid, username)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "failed to get username");
        // The lookup fails once no node lists the virtual server, which can be so after a
        // shutdown. The message then carries this fixed account name, so that the stop is still
        // sent.
        username = "mcadmin1";
    }
    Slot_t slot = find_node(host_uuid);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "server %s  not found\n", host_uuid.c_str());
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: stop_usbredirserver\n";
    msg.kv("username", username).kv("usb_host_uuid", host_uuid).kv("vid", vid).kv("pid", pid);
    msg.kv("usb_host_ip", host_ip).kv("usb_host_port", port).kv("vm_uuid", vm_uuid);
    msg.kv("update_redirect_status", tf(update)).kv("need_response", tf(need_response));
    msg.send(slot, 0);
}

// Tells the USB host node the state now held for its device. Both callers hold m_usb_mutex, so
// this must not lock it. vm_uuid may be empty, as it is when the state is cleared, and is
// therefore not among the checked values.
void Cm::update_usb_redirect_status(const std::string& vid, const std::string& pid, const std::string& host_uuid,
                                    bool redirected, uint16_t port, const std::string& vm_uuid)
{
    MAVO::log.printf(PELOR_LOG_INFO, "update_usb_redirect_status %s:%s:%s redirect_status:%s port:%u vm_uuid:%s",
                     host_uuid.c_str(), vid.c_str(), pid.c_str(), tf(redirected), unsigned(port), vm_uuid.c_str());
    if (any_empty({{"vid", &vid}, {"pid", &pid}, {"usb_host_uuid", &host_uuid}}, "update_usb_redirect_status"))
        return;
    Slot_t slot = find_node(host_uuid);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "%s: server %s  not found\n", "update_usb_redirect_status", host_uuid.c_str());
        return;
    }
    Msg msg(*this);
    msg << "mavo_cmd: update_usb_redirect_status\n";
    msg.kv("usb_host_uuid", host_uuid).kv("vid", vid).kv("pid", pid).kv("redirect_status", tf(redirected));
    msg.kv("vm_uuid", vm_uuid).kv("usb_host_port", std::to_string(port));
    msg.send(slot, 0);
}

// --- Redirection state. ---

void Cm::usb_redirect_status(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    // The outcome of an attach or detach arrives here, and this is where a device becomes marked
    // as redirected after its first report.
    const std::string &host_uuid = r["usb_host_uuid"], &vid = r["vid"], &pid = r["pid"], &vm_uuid = r["vm_uuid"];
    const std::string key = usb_rule_key(host_uuid, vid, pid);
    auto forwarded = m_usb_forwarded.find(key);
    // The result is accepted from the USB host or from the node that add_usb or del_usb last
    // relayed this device to. With no relay recorded, only the host remains.
    if (req.node.uuid != host_uuid && (forwarded == m_usb_forwarded.end() || forwarded->second != req.node.uuid)) {
        MAVO::log.printf(PELOR_LOG_WARN,
                         "usb_redirect_status of %s from %s refused: neither its USB host nor the node it was sent to",
                         MAVO::Log::printable(key).c_str(), *req.node);
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "update usb redirect status\n");
    std::lock_guard<std::mutex> lock(m_usb_mutex);
    auto it = m_usb_devices.find(key);
    if (it == m_usb_devices.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to find %s from map_device\n", MAVO::Log::printable(key).c_str());
        return;
    }
    usb_device& d = it->second;
    // Here redirect_status is a result code where "0" means success. In a device report a non-zero
    // value means redirected, and towards the host the state goes out as "true" or "false".
    const bool add = r["action"] == "add", ok = r["redirect_status"] == "0";
    const uint16_t port = uint16_t(number_text(r["usb_host_port"], 10));
    const char* k = key.c_str();
    // Equal flags mean the device is attached: add with "0" is true and true, another action with
    // "1" is false and false. A failed add or a successful detach gives unequal flags and clears
    // the state.
    if (add == ok) {
        // A redirection made, or a detach that failed: the device stays with the virtual server.
        MAVO::log.printf(PELOR_LOG_NOTE, add ? "usb(%s) redirect success\n" : "failed to cancel redirect usb(%s) \n", k);
        d.redirected = true;
        // A port text that is not a plain decimal number has become 0 by now, which redir later
        // treats as no port known.
        d.redirect_port = port;
        d.vm_uuid = vm_uuid;
    } else {
        MAVO::log.printf(PELOR_LOG_NOTE, add ? "failed to redirect usb(%s) \n" : "cancel redirect usb(%s) success\n", k);
        d.redirected = false;
        // vm_uuid keeps its old value, which does no harm to the test in redir: elsewhere also
        // requires redirected to be true.
        d.redirect_port = 0;
    }
    // Sent in both cases with the values just stored, so the host gets the same state as the
    // table. The lock is still held, which keeps d valid.
    update_usb_redirect_status(vid, pid, host_uuid, d.redirected, d.redirect_port, vm_uuid);
}

// Drops the recorded redirection without asking any node to detach, for a rule change while the
// virtual server is off. The USB host is told the new state. Takes m_usb_mutex, so the caller must
// not hold it.
void Cm::clear_usb_redirect_status(const std::string& vid, const std::string& pid, const std::string& host_uuid)
{
    MAVO::log.printf(PELOR_LOG_NOTE, "clear usb redirect status\n");
    const std::string key = usb_rule_key(host_uuid, vid, pid);
    std::lock_guard<std::mutex> lock(m_usb_mutex);
    auto it = m_usb_devices.find(key);
    if (it == m_usb_devices.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to find %s from map_device\n", key.c_str());
        return;
    }
    it->second.redirected = false;
    it->second.redirect_port = 0;
    MAVO::log.printf(PELOR_LOG_NOTE, "cancel redirect usb(%s) success\n", key.c_str());
    // Port 0 and the empty vm_uuid tell the host that no virtual server has the device.
    update_usb_redirect_status(vid, pid, host_uuid, false, 0, "");
}

// Clears the mark in the cluster master's table only: unlike clear_usb_redirect_status it sends
// nothing to the host and leaves the recorded port. With the mark gone, the next event for the
// device is treated as for one not redirected.
void Cm::reset_usb_redirect_status(const std::string& host_uuid, const std::string& vid, const std::string& pid)
{
    std::lock_guard<std::mutex> lock(m_usb_mutex);
    auto it = m_usb_devices.find(usb_rule_key(host_uuid, vid, pid));
    if (it == m_usb_devices.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "failed to reset usb redirect status, %s:%s:%s do not exist\n",
                         MAVO::Log::printable(host_uuid).c_str(), MAVO::Log::printable(vid).c_str(),
                         MAVO::Log::printable(pid).c_str());
        return;
    }
    it->second.redirected = false;
    MAVO::log.printf(PELOR_LOG_NOTE, "reset usb redirect status successfully\n");
}

// --- Relays between the USB host and the virtual server's node. ---

namespace {
// Only the USB host itself asks for its device to be attached or detached.
bool from_usb_host(Node_request& req, const MAVO::Util::Map& r, const char* operation)
{
    if (req.node.uuid == r["usb_host_uuid"])
        return true;
    MAVO::log.printf(PELOR_LOG_WARN, "%s for a device of %s from %s refused: not its USB host", operation,
                     MAVO::Log::printable(r["usb_host_uuid"]).c_str(), *req.node);
    return false;
}
}  // namespace

// Relays the USB host's request to the node where the virtual server runs, adding the user name
// from the desktop tables. The answer comes back separately through usb_redirect_status.
void Cm::add_usb(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    if (!from_usb_host(req, r, "add_usb"))
        return;
    const std::string &host_uuid = r["usb_host_uuid"], &vid = r["vid"], &pid = r["pid"], &ip = r["usb_host_ip"],
                      &port = r["usb_host_port"], &vm_uuid = r["vm_uuid"];
    if (any_empty({{"vid", &vid}, {"pid", &pid}, {"usb_host_ip", &ip}, {"usb_host_port", &port}}, "add_usb"))
        return;
    std::string vm_host, username;
    // A failed lookup is only logged here. The check below stops the request when the node's uuid
    // stayed empty, whereas an empty username does not stop it.
    if (!get_vm_host_uuid(vm_uuid, vm_host))
        MAVO::log.printf(PELOR_LOG_NOTE, "failed to get vm_host_uuid");
    if (!get_username(vm_uuid, username))
        MAVO::log.printf(PELOR_LOG_NOTE, "failed to get username");
    if (any_empty({{"vm_host_uuid", &vm_host}, {"vm_uuid", &vm_uuid}}, "add_usb"))
        return;
    Slot_t slot = find_node(vm_host);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "server %s not found\n", vm_host.c_str());
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "add usb %s:%s:%s to vm %s\n", host_uuid.c_str(), vid.c_str(), pid.c_str(),
                     vm_uuid.c_str());
    MAVO::log.printf(PELOR_LOG_NOTE, "usbVersion : %s\n", r["usbVersion"].c_str());
    Msg msg(*this);
    msg << "mavo_cmd: add_usb\n";
    msg.kv("usb_host_uuid", host_uuid).kv("vid", vid).kv("pid", pid).kv("usb_host_ip", ip).kv("usb_host_port", port);
    msg.kv("username", username).kv("usbVersion", r["usbVersion"]).kv("vm_uuid", vm_uuid);
    // Recorded before the send, so that the result from vm_host finds its entry in
    // usb_redirect_status. There is one entry per device and a later relay replaces it; a refused
    // message leaves the earlier entry in place.
    if (!msg.refused())
        m_usb_forwarded[usb_rule_key(host_uuid, vid, pid)] = vm_host;
    msg.send(slot, 0);
}

// The counterpart of add_usb with the same checks. It needs the virtual server to be listed still:
// without its node there is no receiver and the request ends at the second check.
void Cm::del_usb(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    if (!from_usb_host(req, r, "del_usb"))
        return;
    const std::string &host_uuid = r["usb_host_uuid"], &vid = r["vid"], &pid = r["pid"], &ip = r["usb_host_ip"],
                      &port = r["usb_host_port"], &vm_uuid = r["vm_uuid"];
    if (any_empty({{"vid", &vid}, {"pid", &pid}, {"usb_host_ip", &ip}, {"usb_host_port", &port}}, "del_usb"))
        return;
    std::string vm_host, username;
    if (!get_vm_host_uuid(vm_uuid, vm_host))
        MAVO::log.printf(PELOR_LOG_NOTE, "failed to get vm_host_uuid");
    if (!get_username(vm_uuid, username))
        MAVO::log.printf(PELOR_LOG_NOTE, "failed to get username");
    if (any_empty({{"vm_host_uuid", &vm_host}, {"vm_uuid", &vm_uuid}}, "del_usb"))
        return;
    Slot_t slot = find_node(vm_host);
    if (slot < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "server %s not found\n", vm_host.c_str());
        return;
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "del usb %s:%s:%s from vm %s\n", host_uuid.c_str(), vid.c_str(), pid.c_str(),
                     vm_uuid.c_str());
    Msg msg(*this);
    msg << "mavo_cmd: del_usb\n";
    msg.kv("usb_host_uuid", host_uuid).kv("vid", vid).kv("pid", pid).kv("usb_host_ip", ip).kv("usb_host_port", port);
    // need_response is handed on as the host sent it, without being interpreted here.
    msg.kv("username", username).kv("vm_uuid", vm_uuid).kv("need_response", r["need_response"]);
    // Recorded for a detach too, since its result also arrives from the node of the virtual
    // server.
    if (!msg.refused())
        m_usb_forwarded[usb_rule_key(host_uuid, vid, pid)] = vm_host;
    msg.send(slot, 0);
}

// --- Requests for one virtual server. ---

void Cm::pre_start_redir(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string &host_uuid = r["usb_host_uuid"], &vid = r["vid"], &pid = r["pid"], &vm_uuid = r["vm_uuid"];
    // The request carries every value of the redirection, so it must agree with a current rule.
    Usb_rule_map rules;
    // Works on a copy of the rules, so the iterator found below stays valid whatever happens to
    // the rule set meanwhile.
    m_usb_filters.copy_usb_filter(rules);
    auto rule = rules.find(usb_rule_key(host_uuid, vid, pid));
    // The empty vm_uuid is refused on its own, because it would otherwise equal that of a rule
    // without a virtual server.
    if (rule == rules.end() || vm_uuid.empty() || rule->second.vm_uuid != vm_uuid) {
        MAVO::log.printf(PELOR_LOG_WARN, "pre_start_redir of %s:%s:%s for vm %s from %s refused: no rule names it",
                         MAVO::Log::printable(host_uuid).c_str(), MAVO::Log::printable(vid).c_str(),
                         MAVO::Log::printable(pid).c_str(), MAVO::Log::printable(vm_uuid).c_str(), *req.node);
        return;
    }
    start_redir(vid, pid, r["usb_host_ip"], host_uuid, vm_uuid, r["usbVersion"]);
}

void Cm::do_start_redir(Node_request&, const MAVO::Util::Map& r, Node_messenger&)
{
    MAVO::log.printf(PELOR_LOG_INFO, "vm %s do_start_redir", r["vm_uuid"].c_str());
    // Goes to redir as VM_START, which does not ask whether the virtual server is already in the
    // desktop tables.
    vm_changed_event(r["vm_uuid"], VM_START);
}

void Cm::do_stop_redir(Node_request&, const MAVO::Util::Map& r, Node_messenger&)
{
    MAVO::log.printf(PELOR_LOG_INFO, "vm %s do_stop_redir", r["vm_uuid"].c_str());
    // Each device whose rule names this virtual server gets a stop if it is on and recorded as
    // redirected to it.
    vm_changed_event(r["vm_uuid"], VM_SHUTDOWN);
}

// --- Text commands. ---

void Cm::cmd_virtualserver_usb_filter_change(bool usage, int, char**, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "cmd_virtualserver_usb_filter_change");
        return;
    }
    // The command takes no arguments and prints no result; what was done shows in the log.
    filter_changed_event();
}

void Cm::cmd_virtualserver_reset_usb_redirect_status(bool usage, int, char** argv, Command_messenger&,
                                                     std::ostream& out)
{
    if (usage) {
        usage_text(out, "cmd_virtualserver_reset_usb_redirect_status <usb_host_uuid> <vid> <pid>");
        return;
    }
    // argv must hold the three arguments after the command name, in the order host uuid, vendor
    // id, product id. The count is not examined here, so the caller has to ensure it.
    reset_usb_redirect_status(argv[1], argv[2], argv[3]);
}
