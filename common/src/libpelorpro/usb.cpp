/*
 * Copies, compares and frees USB device records together with the interface records they hold.
 * Each device owns the interface objects its list points to, so copying a device clones them and
 * destroying or assigning over it deletes them. Maps of devices follow the same pattern one level
 * up, with the map helpers deleting and cloning whole devices. Comparison goes by value and
 * ignores the order of interfaces, and a device comparison can log which field differed first.
 */
#include "mavo/usb.h"

#include <vector>

#include "mavo/debug.h"

static MAVO::Log_func flog("", "");

// Two interfaces count as equal when number, class and subclass agree; a null argument is unequal
// rather than an error.
bool usb_interface::compare(const usb_interface* other) const {
    return other != nullptr && interfaceNum == other->interfaceNum && interfaceClass == other->interfaceClass &&
           interfaceSubClass == other->interfaceSubClass;
}

void usb_interface::clear_usb_interface(std::list<usb_interface*>& list) {
    for (usb_interface* iface : list) delete iface;
    list.clear();
}

// Appends to interface_list without emptying it, so the list must be empty on entry: the copy
// constructor starts with a new one and operator= clears it first. The plain fields copied here
// are the same set that compare() checks, and a new field belongs in both.
void usb_device::copy_fields(const usb_device& other) {
    busnum = other.busnum;
    devnum = other.devnum;
    class_ = other.class_;
    subclass = other.subclass;
    vid = other.vid;
    pid = other.pid;
    redirect_port = other.redirect_port;
    name = other.name;
    manufacturer = other.manufacturer;
    type = other.type;
    driver = other.driver;
    protocol = other.protocol;
    speed = other.speed;
    operation_type = other.operation_type;
    local_server_uuid = other.local_server_uuid;
    local_server = other.local_server;
    vm_uuid = other.vm_uuid;
    on = other.on;
    redirected = other.redirected;
    for (const usb_interface* iface : other.interface_list) {
        if (iface == nullptr) {
            flog.ss << "invalid usb_interface\n";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        // Cloned, not shared: both devices delete their interfaces on destruction, so a shared
        // pointer would be freed twice.
        interface_list.push_back(new usb_interface(*iface));
    }
}

usb_device::usb_device(const usb_device& other) { copy_fields(other); }

usb_device& usb_device::operator=(const usb_device& other) {
    // Clearing first would delete the very interfaces that are about to be copied.
    if (this == &other) return *this;
    usb_interface::clear_usb_interface(interface_list);
    copy_fields(other);
    return *this;
}

usb_device::~usb_device() { usb_interface::clear_usb_interface(interface_list); }

// Logs the first difference that compare() finds; the texts are the ones operators grep for.
static bool differs(const char* what) {
    if (MAVO::log.level_dbg()) {
        flog.ss << what;
        flog.log(PELOR_LOG_DBG);
    }
    return false;
}

// The scalar fields come first, and the first mismatch ends the comparison, so a debug log names
// one difference even when there are several. A null interface on either side makes the devices
// unequal, even if both lists hold one.
bool usb_device::compare(const usb_device* other) const {
    if (other == nullptr) return differs("devcie is null\n");
    if (busnum != other->busnum) return differs("busnum is different\n");
    if (devnum != other->devnum) return differs("devnum is different\n");
    if (name != other->name) return differs("name is different\n");
    if (manufacturer != other->manufacturer) return differs("manufacturer is different\n");
    if (class_ != other->class_) return differs("class is different\n");
    if (subclass != other->subclass) return differs("subclass is different\n");
    if (vid != other->vid) return differs("vid is different\n");
    if (pid != other->pid) return differs("pid is different\n");
    if (type != other->type) return differs("type is different\n");
    if (driver != other->driver) return differs("driver is different\n");
    if (protocol != other->protocol) return differs("protocol is different\n");
    if (speed != other->speed) return differs("speed is different\n");
    if (local_server_uuid != other->local_server_uuid) return differs("local_server_uuid is different\n");
    if (local_server != other->local_server) return differs("local_server is different\n");
    if (operation_type != other->operation_type) return differs("operation_type is different\n");
    if (on != other->on) return differs("on is different\n");
    if (redirected != other->redirected) return differs("redirected is different\n");
    if (redirect_port != other->redirect_port) return differs("redirect_port is different\n");
    if (vm_uuid != other->vm_uuid) return differs("vm_uuid is different\n");
    if (interface_list.size() != other->interface_list.size())
        return differs("interface_list's szie is different\n");

    // Order does not matter, but each interface of the other list may stand for only one of
    // ours: two equal interfaces here must not both be matched by a single one there.
    std::vector<const usb_interface*> theirs;
    theirs.reserve(other->interface_list.size());
    for (const usb_interface* iface : other->interface_list) {
        if (iface == nullptr) return differs("invalid usb_interface\n");
        theirs.push_back(iface);
    }
    std::vector<bool> used(theirs.size(), false);
    for (const usb_interface* mine : interface_list) {
        if (mine == nullptr) return differs("invalid usb_interface\n");
        bool found = false;
        for (size_t i = 0; i < theirs.size(); ++i) {
            // With interfaces A, A here and A, B there, the first A claims slot 0; the second
            // finds slot 0 used and B unequal, so the lists differ. As the sizes already match,
            // finding a partner for each of ours leaves none of theirs over.
            if (!used[i] && mine->compare(theirs[i])) {
                used[i] = true;
                found = true;
                break;
            }
        }
        if (!found) return differs("interface_list is different\n");
    }
    return true;
}

// The map owns its devices, so pointers taken from it earlier are dangling after this call. Null
// entries do no harm, since deleting null does nothing.
void usb_device::clear_usb_device(std::map<std::string, usb_device*>& devices) {
    for (auto& entry : devices) delete entry.second;
    devices.clear();
}

// Replaces the contents of the target with deep copies and leaves the source as it was. Null
// entries are logged and left out, so the target may end up with fewer keys than the source.
void usb_device::copy_usb_device(std::map<std::string, usb_device*>& to, std::map<std::string, usb_device*>& from) {
    // Clearing `to` first would empty (and free) the source as well.
    if (&to == &from) return;
    clear_usb_device(to);
    for (const auto& entry : from) {
        if (entry.second == nullptr) {
            flog.ss << "invalid usb_device\n";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        to[entry.first] = new usb_device(*entry.second);
    }
}

bool usb_filter_rule::compare(const usb_filter_rule* other) const {
    return other != nullptr && usb_host_uuid == other->usb_host_uuid && vid == other->vid && pid == other->pid &&
           vm_uuid == other->vm_uuid;
}
