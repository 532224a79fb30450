#include "usb_filter.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "usb_log.h"

usb_filter_mode g_filter_mode = usb_filter_native;
usb_rule* g_usb_rules = nullptr;
int g_usb_rule_count = 0;
legacy_usb_rule* g_legacy_rules = nullptr;

namespace {

legacy_usb_rule* legacy_tail = nullptr;

void add_legacy_rule(uint32_t klass, uint16_t vendor, uint16_t product, int32_t allowed)
{
    auto* rule = static_cast<legacy_usb_rule*>(std::calloc(1, sizeof(legacy_usb_rule)));
    if (!rule) {
        write_usb_log("malloc memory failed\n");
        std::exit(1);
    }
    *rule = {klass, vendor, product, allowed, nullptr};
    if (legacy_tail)
        legacy_tail->next = rule;
    else
        g_legacy_rules = rule;
    legacy_tail = rule;
}

void add_classes_forbidden(std::initializer_list<uint32_t> classes)
{
    for (const uint32_t klass : classes)
        add_legacy_rule(klass, 0, 0, 0);
}

bool parse_number_member(const cJSON* it, const char* key, long& value)
{
    if (!cJSON_IsNumber(it)) {
        write_usb_log("%s's type error", key);
        return false;
    }
    // The file comes from the console: a number past long's range (or not a number) has no
    // value to convert to, and the member is left as if absent.
    const double d = it->valuedouble;
    constexpr double bound = -static_cast<double>(std::numeric_limits<long>::min());
    if (!(d >= -bound && d < bound)) {
        write_usb_log("%s's value is out of range", key);
        return false;
    }
    value = static_cast<long>(d);
    return true;
}

void parse_usb_rule_object(const cJSON* object, usb_rule* rule)
{
    static const struct {
        const char* key;
        uint32_t bit;
    } flag_keys[] = {{"redirect_mode_usb", redirect_mode_usb},
                     {"redirect_mode_uvc", redirect_mode_uvc},
                     {"usb_redirect_on_connect", usb_redirect_on_connect},
                     {"usb_redirect_auto", usb_redirect_auto},
                     {"usb_scsi_fat", usb_scsi_fat}};
    static const struct {
        const char* key;
        int32_t usb_rule::* field;
    } id_keys[] = {{"class", &usb_rule::klass},
                   {"vid", &usb_rule::vendor},
                   {"pid", &usb_rule::product},
                   {"bcd", &usb_rule::release}};

    for (const cJSON* it = object->child; it; it = it->next) {
        if (!it->string) {
            write_usb_log("it->string is null\n");
            return;
        }
        const char* key = it->string;
        bool taken = false;
        for (const auto& f : flag_keys) {
            if (std::strcmp(key, f.key) != 0)
                continue;
            taken = true;
            if (!cJSON_IsBool(it))
                write_usb_log("%s's type error", key);
            else if (cJSON_IsTrue(it))
                rule->flags |= f.bit;
        }
        for (const auto& f : id_keys) {
            if (taken || std::strcmp(key, f.key) != 0)
                continue;
            taken = true;
            if (!cJSON_IsString(it) || !it->valuestring)
                write_usb_log("%s's type error", key);
            else
                rule->*f.field = static_cast<int32_t>(std::strtoul(it->valuestring, nullptr, 0));
        }
        if (taken)
            continue;
        long value = 0;
        if (std::strcmp(key, "lvl") == 0) {
            if (parse_number_member(it, key, value))
                rule->level = static_cast<uint16_t>(value);
        } else if (std::strcmp(key, "usb_reset") == 0) {
            if (parse_number_member(it, key, value))
                rule->flags |= static_cast<uint32_t>(value) << 10;
        } else if (std::strcmp(key, "uvc_frame_ctl_ratio") == 0) {
            if (parse_number_member(it, key, value))
                rule->uvc_frame_ctl_ratio = static_cast<uint8_t>(value);
        }
    }
}

bool read_whole_file(const char* path, std::vector<char>& text)
{
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.insert(text.end(), chunk, chunk + n);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    text.push_back('\0');
    return ok;
}

int load_native_filter(const char* path, bool hid_on)
{
    std::vector<char> text;
    if (!read_whole_file(path, text)) {
        write_usb_log("failed to open usb filter file.");
        return -1;
    }
    cJSON* root = cJSON_Parse(text.data());
    if (!root) {
        write_usb_log("failed to parse filter file");
        return -1;
    }
    int objects = 0;
    if (cJSON_IsArray(root))
        for (const cJSON* it = root->child; it; it = it->next)
            objects += cJSON_IsObject(it) ? 1 : 0;
    auto* rules = static_cast<usb_rule*>(std::calloc(static_cast<std::size_t>(objects) + 1, sizeof(usb_rule)));
    if (!rules) {
        write_usb_log("calloc for usbfilter rules failed");
        cJSON_Delete(root);
        return -1;
    }
    int slot = 0;
    if (cJSON_IsArray(root))
        for (const cJSON* it = root->child; it; it = it->next) {
            if (!cJSON_IsObject(it))
                continue;
            reset_usb_rule(&rules[slot]);
            parse_usb_rule_object(it, &rules[slot]);
            ++slot;
        }
    rules[objects] = {5, 3, -1, -1, -1, hid_on ? redirect_mode_usb : 0u, 0};
    sort_usb_rules(rules, 0, objects);
    g_usb_rules = rules;
    g_usb_rule_count = objects + 1;
    cJSON_Delete(root);
    return 0;
}

int load_legacy_filter(const char* path, bool hid_on)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        write_usb_log("not vaild filter file\n");
        std::exit(1);
    }
    // One byte beyond the largest read keeps a full file terminated.
    constexpr std::size_t max_read = 4096;
    char* buffer = static_cast<char*>(std::calloc(max_read + 1, 1));
    if (!buffer) {
        write_usb_log("malloc pbuffer is null\n");
        std::exit(1);
    }
    const ssize_t size = ::read(fd, buffer, max_read);
    ::close(fd);
    if (size <= 0) {
        write_usb_log("errno:%d %s\n", errno, std::strerror(errno));
        std::free(buffer);
        return 0;
    }
    write_usb_log("size:%d, content:%s\n", static_cast<int>(size), buffer);
    const std::string text(buffer, static_cast<std::size_t>(size));
    std::free(buffer);

    auto begins = [&](const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; };
    if ((begins("NONE") || begins("disabled")) && !hid_on) {
        write_usb_log("user don't use usb device\n");
        add_legacy_rule(0, 0, 0, 0);
        return 0;
    }
    if (begins("0 0 0 0")) {
        if (!hid_on)
            add_classes_forbidden({3});
        add_classes_forbidden({9, 220, 224, 254});
        add_legacy_rule(0, 0, 0, 1);
        write_usb_log("user use usb device, not hid\n");
        return 0;
    }
    if (begins("0 0 7 0 0, 0 0 0 0")) {
        if (!hid_on)
            add_classes_forbidden({3});
        add_classes_forbidden({9, 7, 220, 224, 254});
        add_legacy_rule(0, 0, 0, 1);
        write_usb_log("user use usb device, not hid and printer\n");
        return 0;
    }

    uint32_t vendor = 0, product = 0, klass = 0;
    bool allow_rest = false;
    int number = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (piece.size() <= 1)
            continue;
        write_usb_log("%d:%s\n", number, piece.c_str());
        int index = 0;
        std::size_t pos = 0;
        while ((pos = piece.find_first_not_of(" \t\r\n", pos)) != std::string::npos) {
            const std::size_t stop = std::min(piece.find_first_of(" \t\r\n", pos), piece.size());
            const std::string token = piece.substr(pos, stop - pos);
            pos = stop;
            const uint32_t value = parse_hex_token(token.c_str());
            write_usb_log("-->0x%x\n", value);
            if (index == 0)
                vendor = value;
            else if (index == 1)
                product = value;
            else if (index == 2)
                klass = value & 0xFFFF;
            ++index;
        }
        if (vendor || product || klass)
            add_legacy_rule(klass, static_cast<uint16_t>(vendor), static_cast<uint16_t>(product), 1);
        else
            allow_rest = true;
    }
    if (allow_rest) {
        if (!hid_on)
            add_classes_forbidden({3});
        add_classes_forbidden({9, 220, 224, 254});
        add_legacy_rule(0, 0, 0, 1);
    } else {
        if (hid_on)
            add_legacy_rule(3, 0, 0, 1);
        add_legacy_rule(0, 0, 0, 0);
    }
    return 0;
}

}  // namespace

void reset_usb_rule(usb_rule* rule)
{
    *rule = {0, -1, -1, -1, -1, 0xC00, 100};
}

int load_usb_filter(const char* path, const char* hid_switch)
{
    const bool hid_on = std::strncmp(hid_switch, "enable_hid", 10) == 0;
    write_usb_log(hid_on ? "enable_hid\n" : "disable_hid\n");
    return g_filter_mode == usb_filter_native ? load_native_filter(path, hid_on) : load_legacy_filter(path, hid_on);
}

void free_usb_filter()
{
    std::free(g_usb_rules);
    g_usb_rules = nullptr;
    g_usb_rule_count = 0;
    while (g_legacy_rules) {
        legacy_usb_rule* next = g_legacy_rules->next;
        std::free(g_legacy_rules);
        g_legacy_rules = next;
    }
    legacy_tail = nullptr;
}

void print_usb_rules()
{
    if (g_filter_mode == usb_filter_legacy) {
        if (!g_legacy_rules)
            write_usb_log("no rule,default forbidden\n");
        for (const legacy_usb_rule* r = g_legacy_rules; r; r = r->next)
            write_usb_log("class:%d 0x%04x:0x%04x rule:%s\n", static_cast<int>(r->klass), r->vendor, r->product,
                          r->allowed ? "allowed" : "forbidden");
        return;
    }
    if (!g_usb_rules || g_usb_rule_count == 0) {
        write_usb_log("no rule,default forbidden\n");
        return;
    }
    for (int i = 0; i < g_usb_rule_count; ++i) {
        const usb_rule& r = g_usb_rules[i];
        write_usb_log("level:%d class:%d 0x%04x:0x%04x quirk:%d uvc_frame_ctl_ratio:%d\n", r.level, r.klass,
                      static_cast<unsigned>(r.vendor), static_cast<unsigned>(r.product), static_cast<int>(r.flags),
                      r.uvc_frame_ctl_ratio);
    }
}

// Highest level first; rules of one level end in the order this partition leaves them, which
// the filter files written so far have been tuned against.
void sort_usb_rules(usb_rule* rules, int lo, int hi)
{
    if (lo < 0 || hi < 0 || lo >= hi)
        return;
    const int first = lo, last = hi;
    const usb_rule pivot = rules[lo];
    while (lo < hi) {
        while (lo < hi && rules[hi].level <= pivot.level)
            --hi;
        rules[lo] = rules[hi];
        while (lo < hi && rules[lo].level >= pivot.level)
            ++lo;
        rules[hi] = rules[lo];
    }
    rules[lo] = pivot;
    sort_usb_rules(rules, first, lo - 1);
    sort_usb_rules(rules, lo + 1, last);
}

int verify_usb_rules(const usb_rule* rules, int count)
{
    auto out_of_id_range = [](int32_t v) { return v < -1 || v > 0xFFFF; };
    for (int i = 0; i < count; ++i) {
        const usb_rule& r = rules[i];
        if (r.level > 6)
            return -1;
        if (r.klass < -1 || r.klass > 255)
            return -22;
        if (out_of_id_range(r.vendor) || out_of_id_range(r.product) || out_of_id_range(r.release))
            return -22;
        if (r.uvc_frame_ctl_ratio > 100)
            return -1;
    }
    return 0;
}

int find_usb_rule(const usb_rule* rules, int count, int klass, int vendor, int product, int release)
{
    write_usb_log("device_class=%0x, vid=%02x, pid=%02x, bcd=%02x\n", static_cast<unsigned>(klass),
                  static_cast<unsigned>(vendor), static_cast<unsigned>(product), static_cast<unsigned>(release));
    auto matches = [](int32_t rule_value, int value) { return rule_value == -1 || rule_value == value; };
    for (int i = 0; i < count; ++i) {
        const usb_rule& r = rules[i];
        if (matches(r.klass, klass) && matches(r.vendor, vendor) && matches(r.product, product) &&
            matches(r.release, release)) {
            write_usb_log("rule matched at %d, class=%04x, vid=%04x, pid=%04x, quirk=%04x\n", i,
                          static_cast<unsigned>(r.klass), static_cast<unsigned>(r.vendor),
                          static_cast<unsigned>(r.product), r.flags);
            return i;
        }
    }
    return -2;
}

int check_usb_rule(const usb_rule* rules, int count, int klass, int vendor, int product, int release,
                   int default_allow, uint32_t required)
{
    const int index = find_usb_rule(rules, count, klass, vendor, product, release);
    if (index < 0)
        return default_allow ? 0 : -2;
    return (rules[index].flags & required) == required ? 0 : -1;
}

int check_usb_device(const usb_rule* rules, int count, uint8_t device_class, uint8_t, uint8_t,
                     const uint8_t* if_classes, const uint8_t*, const uint8_t*, int if_count, uint16_t vendor,
                     uint16_t product, uint16_t release, int options, uint32_t required)
{
    if (verify_usb_rules(rules, count) != 0)
        return -22;
    const int default_allow = options & 1;
    if (device_class != 0 && device_class != 0xEF) {
        const int rc = check_usb_rule(rules, count, device_class, vendor, product, release, default_allow, required);
        if (rc != 0)
            return rc;
    }
    for (int i = 0; i < if_count; ++i) {
        const int rc = check_usb_rule(rules, count, if_classes[i], vendor, product, release, default_allow, required);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Characters other than hexadecimal digits count as the digit 0 at their position.
uint32_t parse_hex_token(const char* token)
{
    uint32_t value = 0;
    for (const char* p = token; *p; ++p) {
        uint32_t digit = 0;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<uint32_t>(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            digit = static_cast<uint32_t>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            digit = static_cast<uint32_t>(*p - 'A' + 10);
        value = (value << 4) | digit;
    }
    return value;
}

int lookup_legacy_rule(uint16_t vendor, uint16_t product, uint32_t if_class)
{
    for (const legacy_usb_rule* r = g_legacy_rules; r; r = r->next) {
        const bool same_device = r->vendor == vendor && r->product == product;
        if (r->klass != 0) {
            if (r->klass == if_class && (same_device || (r->vendor == 0 && r->product == 0)))
                return r->allowed;
        } else if (same_device || (r->vendor == 0 && r->product == 0)) {
            return r->allowed;
        }
    }
    return 0;
}
