// What the guest-service agent's channel shares with the rest of the runtime: the fixed-layout
// answers' records and builders, the report helpers, and the USB monitor's message queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "mavo/session_state.h"

namespace Runtime {

class H5Whitelist4TQBrowser;
// The process's one list for the guest-service agent, made on its first valid frame.
H5Whitelist4TQBrowser* guest_whitelist();

// Answer sizes of the fixed-layout records.
constexpr size_t guest_nic_params_size = 112, guest_nic_records = 7;
constexpr size_t guest_disk_params_size = 128, guest_disk_records = 32;
constexpr size_t guest_ad_params_size = 1024;

struct watermark_info_t {
    uint8_t zero[2];
    uint8_t on_off, account_flag, ip_flag, mac_flag, time_flag, fullscreen_flag;
    uint8_t show_type, customize_number, content_size, border_width, transparency, border_transparency;
    uint16_t gradient;
    char content_color[8];
    char border_color[8];
    char content[128];
    char user[128];
};
static_assert(sizeof(watermark_info_t) == 288);

// A fixed-size text field: cut to size - 1 bytes, always ending with a zero byte.
void put_text(char* field, size_t size, const std::string& text);

// Flag bytes with the description of their set bits (for the log line).
uint8_t feature_flags(std::string& text);          // "F": clears the one-time reboot it reports
uint8_t service_feature_flags(std::string& text);  // "f": clears the gold change it reports
uint8_t deployment_mode_flags(std::string& text);  // "M"
bool has_gpu_image();                              // "U"
// "T": years since 1900, month 0-11, day, hour, minute, second, in UTC.
void host_time_fields(time_t now, uint16_t out[6]);
// "A", "I", "d", "C": the records, zeroed first; the counts are of the records filled.
void ad_params(char out[guest_ad_params_size]);
size_t nic_params(char out[guest_nic_records * guest_nic_params_size]);
size_t disk_params(char out[guest_disk_records * guest_disk_params_size]);
void computer_name_field(char out[16]);
int get_watermark_info_message(watermark_info_t* info);

int code_convert(const char* from, const char* to, const char* in, size_t inlen, char* out, size_t outlen);
int Utf8ToGb2312(const char* in, size_t inlen, char* out, size_t outlen);
int Gb2312ToUtf8(const char* in, size_t inlen, char* out, size_t outlen);

// The guest's "g" log text: UTF-16 NULs squeezed out, the domain-join script's arguments hidden.
std::string unmask_guest_text(char* body, size_t len);

// Reports.
int JsonToGpuStates(const std::string& json, MAVO::Session_records::Gpu_states& out);
int save_distro(std::string name);
void set_termination_timer();
// A dotted IPv4 address, four decimal parts of 0-255.
bool is_dotted_ipv4(const std::string& text);
// The text as one POSIX shell word in single quotes.
std::string shell_quote(const std::string& text);

}  // namespace Runtime
