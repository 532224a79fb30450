// Filter rules: the native JSON table (with the built-in HID rule) and the legacy text list.
#pragma once

#include <cstdint>

enum usb_filter_mode { usb_filter_native, usb_filter_legacy };

struct usb_rule {
    uint16_t level;
    int32_t klass;
    int32_t vendor;
    int32_t product;
    int32_t release;
    uint32_t flags;
    uint8_t uvc_frame_ctl_ratio;
};

inline constexpr uint32_t redirect_mode_usb = 0x1;
inline constexpr uint32_t redirect_mode_uvc = 0x2;
inline constexpr uint32_t usb_redirect_on_connect = 0x100;
inline constexpr uint32_t usb_redirect_auto = 0x200;
inline constexpr uint32_t usb_scsi_fat = 0x1000;

struct legacy_usb_rule {
    uint32_t klass;
    uint16_t vendor;
    uint16_t product;
    int32_t allowed;
    legacy_usb_rule* next;
};

// Fixed at start from the command line; read by every thread.
extern usb_filter_mode g_filter_mode;
extern usb_rule* g_usb_rules;
extern int g_usb_rule_count;
extern legacy_usb_rule* g_legacy_rules;

int load_usb_filter(const char* path, const char* hid_switch);
void print_usb_rules();
// Drops the loaded tables, so that one process can load several filters (tests).
void free_usb_filter();

void reset_usb_rule(usb_rule* rule);
void sort_usb_rules(usb_rule* rules, int lo, int hi);
int verify_usb_rules(const usb_rule* rules, int count);
int find_usb_rule(const usb_rule* rules, int count, int klass, int vendor, int product, int release);
int check_usb_rule(const usb_rule* rules, int count, int klass, int vendor, int product, int release,
                   int default_allow, uint32_t required);
int check_usb_device(const usb_rule* rules, int count, uint8_t device_class, uint8_t device_subclass,
                     uint8_t device_protocol, const uint8_t* if_classes, const uint8_t* if_subclasses,
                     const uint8_t* if_protocols, int if_count, uint16_t vendor, uint16_t product, uint16_t release,
                     int options, uint32_t required);

uint32_t parse_hex_token(const char* token);
int lookup_legacy_rule(uint16_t vendor, uint16_t product, uint32_t if_class);
