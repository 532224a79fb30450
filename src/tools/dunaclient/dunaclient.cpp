#include "dunaclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>

namespace dunaclient {

namespace {

const char usage_text[] = R"USAGE(使用说明: 
* 带 [ ] 为选项可选 
上传域管理员身份信息:
dunaclient  --server <server> --type 1  --domain <domain> --admin <admin> --password <password> 
请求所有部署的服务器角色信息: 
dunaclient  --server <server> --type 2 
部署APS服务器:
dunaclient  --server <server> --type 3   [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>]  --SessionHostFQDN <aps1> 
删除APS服务器角色:
dunaclient  --server <server> --type 4   [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>]  --SessionHostFQDN <aps1> 
获取集合中所有可用的APP:
dunaclient  --server <server> --type 5   [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> 
添加应用发布:
dunaclient  --server <server> --type 6   [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> --DisplayName <DisplayName> --AppAlias <AppAlias> --AppPath <AppPath> 
获取集合下所有已经发布的APP:
dunaclient  --server <server> --type 7   [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> 
删除应用发布:
dunaclient  --server <server> --type 8   [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> --AppAlias <AppAlias> 
删除应用集合:
dunaclient  --server <server> --type 9   [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> 
获取集合内所有的用户会话:
dunaclient  --server <server> --type 10  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> 
注销用户会话:
dunaclient  --server <server> --type 11 --HostServerFQDN <HostServerFQDN> --SessionId <SessionId> 
断开用户会话:
dunaclient  --server <server> --type 12 --HostServerFQDN <HostServerFQDN> --SessionId <SessionId> 
获取会话下的所有主机服务器:
dunaclient  --server <server> --type 13  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> 
创建集合:
dunaclient  --server <server> --type 14  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> --SessionHostFQDN <aps1[,aps2][,aps3]> 
获取所有的集合:
dunaclient  --server <server> --type 15  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] 
获取APP图标:
dunaclient  --server <server> --type 16  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> --DisplayName <DisplayName> --Output <Output> 
获取服务器IP地址:
dunaclient  --server <server> --type 17  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] 
加入APS服务器到集合:
dunaclient  --server <server> --type 18  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>]  --CollectionName <CollectionName>  --SessionHostFQDN <aps1[,aps2][,aps3]> 
从集合中删除APS服务器:
dunaclient  --server <server> --type 19  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>]  --CollectionName <CollectionName>  --SessionHostFQDN <aps1[,aps2][,aps3]> 
全新部署RDS服务:
dunaclient  --server <server> --type 20  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>]  --SessionHostFQDN <aps1[,aps2][,aps3]> 
部署License服务:
dunaclient  --server <server> --type 21  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>]  --HostServerFQDN <HostServerFQDN> 
获取所有APP图标:
dunaclient  --server <server> --type 23  [--ConnectionBrokerFQDN <ConnectionBrokerFQDN>] --CollectionName <CollectionName> --Output <Output>)USAGE";

using Text = std::string Options::*;

// Where one option's text goes in a request body.
struct Field {
    size_t offset;
    size_t width;
    Text text;
    const char* name;
};

constexpr Field broker{0, slot_size, &Options::broker, "ConnectionBrokerFQDN"};
constexpr Field collection9{9 * slot_size, slot_size, &Options::collection, "CollectionName"};
constexpr Field collection1{1 * slot_size, slot_size, &Options::collection, "CollectionName"};

struct Request_type {
    int type;
    std::vector<Text> required;
    const char* missing;
    int body_length;
    std::vector<Field> fields;
    // Host names of --SessionHostFQDN fill the slots from 1 to this one (0: none are sent).
    int last_host_slot = 0;
};

const std::vector<Request_type>& request_types()
{
    static const std::vector<Request_type> table = {
        {1,
         {&Options::domain, &Options::admin, &Options::password},
         "domain and admin and password must not empty\n",
         192,
         {{0, slot_size, &Options::domain, "domain"},
          {slot_size, slot_size, &Options::admin, "admin"},
          {2 * slot_size, slot_size, &Options::password, "password"}}},
        {2, {}, "", 640, {}},
        {3,
         {&Options::collection, &Options::session_host},
         "CollectionName and SessionHostFQDN must not empty\n",
         640,
         {broker, {slot_size, slot_size, &Options::session_host, "SessionHostFQDN"}, collection9}},
        {4,
         {&Options::collection, &Options::session_host},
         "CollectionName and SessionHostFQDN must not empty\n",
         640,
         {broker, {slot_size, slot_size, &Options::session_host, "SessionHostFQDN"}, collection9}},
        {5, {&Options::collection}, "CollectionName  must not empty\n", 640, {broker, collection9}},
        {6,
         {&Options::collection, &Options::display_name, &Options::app_alias, &Options::app_path},
         "CollectionName and DisplayName /AppAlias /AppPath must not empty\n",
         512,
         {broker,
          collection1,
          {2 * slot_size, slot_size, &Options::display_name, "DisplayName"},
          {3 * slot_size, slot_size, &Options::app_alias, "AppAlias"},
          {4 * slot_size, slot_size, &Options::app_path, "AppPath"}}},
        {7, {&Options::collection}, "CollectionName  must not empty\n", 512, {broker, collection1}},
        {8,
         {&Options::collection, &Options::app_alias},
         "CollectionName and AppAlias must not empty\n",
         512,
         {broker, collection1, {3 * slot_size, slot_size, &Options::app_alias, "AppAlias"}}},
        {9, {&Options::collection}, "CollectionName must not empty\n", 640, {broker, collection9}},
        {10, {&Options::collection}, "CollectionName must not empty\n", 640, {broker, collection9}},
        {11,
         {&Options::host_server, &Options::session_id},
         "HostServerFQDN and SessionId must not empty\n",
         72,
         {{0, slot_size, &Options::host_server, "HostServerFQDN"},
          {slot_size, session_id_size, &Options::session_id, "SessionId"}}},
        {12,
         {&Options::host_server, &Options::session_id},
         "HostServerFQDN and SessionId must not empty\n",
         72,
         {{0, slot_size, &Options::host_server, "HostServerFQDN"},
          {slot_size, session_id_size, &Options::session_id, "SessionId"}}},
        {13,
         {&Options::collection},
         "CollectionName  must not empty\n",
         640,
         {broker, collection9}},
        {14,
         {&Options::collection, &Options::session_host},
         "CollectionName and SessionHostFQDN[,SessionHostFQDN] must not empty\n",
         640,
         {broker, collection9},
         8},
        {15, {}, "", 640, {broker}},
        {16,
         {&Options::collection, &Options::output, &Options::display_name},
         "CollectionName and Outpute /DisplayName must not empty\n",
         512,
         {broker, collection1, {2 * slot_size, slot_size, &Options::display_name, "DisplayName"}}},
        {17, {}, "", 640, {broker}},
        {18,
         {&Options::collection, &Options::session_host},
         "CollectionName and SessionHostFQDN must not empty\n",
         640,
         {broker, collection9},
         8},
        {19,
         {&Options::collection, &Options::session_host},
         "CollectionName and SessionHostFQDN must not empty\n",
         640,
         {broker, collection9},
         8},
        {20, {&Options::session_host}, "SessionHostFQDN must not empty\n", 640, {broker}, 9},
        {21,
         {&Options::host_server},
         "HostServerFQDN must not empty\n",
         640,
         {broker, {slot_size, slot_size, &Options::host_server, "HostServerFQDN"}, collection9}},
        {23,
         {&Options::collection, &Options::output},
         "CollectionName and Output must not empty\n",
         512,
         {broker, collection1}},
    };
    return table;
}

// Copies text into its place without a terminating zero; false when it does not fit.
bool put_text(Request& request, size_t offset, size_t width, const std::string& text)
{
    if (text.size() > width)
        return false;
    std::memcpy(request.body() + offset, text.data(), text.size());
    return true;
}

std::string too_long(const char* name, size_t width)
{
    return std::string(name) + " is longer than " + std::to_string(width) + " bytes\n";
}

bool write_all(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An icon name from the agent becomes a file name under --Output: only a plain name is taken.
bool plain_icon_name(const uint8_t* slot, std::string& name)
{
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(slot, 0, slot_size));
    size_t length = end ? size_t(end - slot) : slot_size;
    for (size_t i = length; i < slot_size; ++i)
        if (slot[i] != 0)
            return false;  // text after a zero: the name holds a NUL
    name.assign(reinterpret_cast<const char*>(slot), length);
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

int write_file(const std::string& path, int extra_flags, const uint8_t* data, size_t length)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0644);
    if (fd < 0) {
        std::printf("creat ico file err %s\n", std::strerror(errno));
        return 255;
    }
    bool ok = write_all(fd, data, length);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        std::printf("write ico file err %s\n", std::strerror(err));
        return 255;
    }
    return -1;
}

// --password - : the password is the first line of standard input, so it stays out of the
// process list.
bool read_password_line(std::string& password)
{
    password.clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
        password.push_back(char(c));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return c != EOF || !password.empty();
}

struct Option_strings {
    gint type = 0;
    gchar* domain = nullptr;
    gchar* admin = nullptr;
    gchar* password = nullptr;
    gchar* server = nullptr;
    gchar* collection = nullptr;
    gchar* session_host = nullptr;
    gchar* session_id = nullptr;
    gchar* host_server = nullptr;
    gchar* broker = nullptr;
    gchar* app_path = nullptr;
    gchar* app_alias = nullptr;
    gchar* display_name = nullptr;
    gchar* output = nullptr;
    gboolean usage = FALSE;
    ~Option_strings()
    {
        for (gchar* p : {domain, admin, password, server, collection, session_host, session_id,
                         host_server, broker, app_path, app_alias, display_name, output})
            g_free(p);
    }
};

std::string text_of(const gchar* p)
{
    return p ? p : "";
}

}  // namespace

Request build_request_header(int type, int body_length)
{
    Request request;
    request.bytes.assign(request_header_size + size_t(body_length), 0);
    std::memcpy(request.bytes.data(), marker, marker_size);
    request.bytes[8] = uint8_t(type);
    auto length = uint16_t(int16_t(body_length));
    request.bytes[16] = uint8_t(length & 0xff);
    request.bytes[17] = uint8_t(length >> 8);
    return request;
}

bool pack_request(const Options& options, Request& request, std::string& message,
                  std::string& notes)
{
    const Request_type* row = nullptr;
    for (const auto& r : request_types())
        if (r.type == options.type)
            row = &r;
    if (!row) {
        message = "unkown supported type\n";
        return false;
    }
    for (Text t : row->required)
        if ((options.*t).empty()) {
            message = row->missing;
            return false;
        }
    request = build_request_header(row->type, row->body_length);
    for (const Field& f : row->fields)
        if (!put_text(request, f.offset, f.width, options.*f.text)) {
            message = too_long(f.name, f.width);
            return false;
        }
    if (row->last_host_slot > 0) {
        int slot = 1;
        std::string dropped;
        for (const gchar* p = options.session_host.c_str(); *p;) {
            const gchar* comma = std::strchr(p, ',');
            std::string host = comma ? std::string(p, comma) : std::string(p);
            p = comma ? comma + 1 : p + host.size();
            if (host.empty())
                continue;
            if (slot > row->last_host_slot) {
                dropped += (dropped.empty() ? "" : ",") + host;
                continue;
            }
            if (!put_text(request, size_t(slot) * slot_size, slot_size, host)) {
                message = too_long("SessionHostFQDN", slot_size);
                return false;
            }
            ++slot;
        }
        if (slot == 1) {
            message = row->missing;
            return false;
        }
        if (!dropped.empty())
            notes = "more SessionHostFQDN than " + std::to_string(row->last_host_slot) +
                    ", dropped: " + dropped + "\n";
    }
    return true;
}

bool send_request(int fd, const Request& request)
{
    return write_all(fd, request.bytes.data(), request.bytes.size());
}

int handle_response(const Options& options, const uint8_t* message, size_t length)
{
    switch (message[9]) {
    case 3:
        std::printf("Need admin cert\n");
        return 3;
    case 1:
        std::printf("Host contains Broker FQDN\n");
        return 1;
    case 2:
        std::printf("RDMS server not running\n");
        return 2;
    default:
        break;
    }
    const uint8_t* payload = message + response_header_size;
    size_t payload_length = length - response_header_size;
    switch (message[8]) {
    case 2:
    case 5:
    case 7:
    case 10:
    case 13:
    case 15:
    case 17: {
        const void* zero = std::memchr(payload, 0, payload_length);
        size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - payload) : payload_length;
        std::fwrite(payload, 1, n, stdout);
        std::printf("\n\n");
        return -1;
    }
    case 16:
        return write_file(options.output, 0, payload, payload_length);
    case 23: {
        if (payload_length < slot_size) {
            std::printf("icon message without its name\n");
            return 255;
        }
        std::string name;
        if (!plain_icon_name(payload, name)) {
            std::printf("refused icon name from the agent\n");
            return 255;
        }
        char* path = g_strdup_printf("%s/%s.icon", options.output.c_str(), name.c_str());
        std::unique_ptr<char, decltype(&g_free)> owner(path, g_free);
        int rc = write_file(path, O_NOFOLLOW, payload + slot_size, payload_length - slot_size);
        if (rc >= 0)
            return rc;
        std::printf("%s\n", path);
        return -1;
    }
    case 99:
        return 0;
    default:
        return -1;
    }
}

int run(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    Option_strings o;
    const GOptionEntry entries[] = {
        {"type", 0, 0, G_OPTION_ARG_INT, &o.type, "request type start 1 ...]", nullptr},
        {"domain", 0, 0, G_OPTION_ARG_STRING, &o.domain, "AD domain name", nullptr},
        {"admin", 0, 0, G_OPTION_ARG_STRING, &o.admin, "login username", nullptr},
        {"password", 0, 0, G_OPTION_ARG_STRING, &o.password,
         "login password (- reads the first line of standard input)", nullptr},
        {"server", 0, 0, G_OPTION_ARG_STRING, &o.server, "server ip", nullptr},
        {"CollectionName", 0, 0, G_OPTION_ARG_STRING, &o.collection, "CollectionName", nullptr},
        {"SessionHostFQDN", 0, 0, G_OPTION_ARG_STRING, &o.session_host,
         "SessionHostFQDN[,SessionHostFQDN...]", nullptr},
        {"SessionId", 0, 0, G_OPTION_ARG_STRING, &o.session_id, "SessionId", nullptr},
        {"HostServerFQDN", 0, 0, G_OPTION_ARG_STRING, &o.host_server, "HostServerFQDN", nullptr},
        {"ConnectionBrokerFQDN", 0, 0, G_OPTION_ARG_STRING, &o.broker, "ConnectionBrokerFQDN",
         nullptr},
        {"AppPath", 0, 0, G_OPTION_ARG_STRING, &o.app_path, "AppPath", nullptr},
        {"AppAlias", 0, 0, G_OPTION_ARG_STRING, &o.app_alias, "AppAlias", nullptr},
        {"DisplayName", 0, 0, G_OPTION_ARG_STRING, &o.display_name, "DisplayName", nullptr},
        {"Output", 0, 0, G_OPTION_ARG_STRING, &o.output, "Output", nullptr},
        {"usage", 0, 0, G_OPTION_ARG_NONE, &o.usage, "print usage", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* context = g_option_context_new(" dunaclient");
    std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context_owner(
        context, g_option_context_free);
    g_option_context_add_main_entries(context, entries, nullptr);
    GError* error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        std::printf("option parsing failed: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    if (o.usage) {
        std::printf("%s\n", usage_text);
        return 0;
    }
    auto help = [&] {
        gchar* text = g_option_context_get_help(context, TRUE, nullptr);
        std::printf("%s", text);
        g_free(text);
    };
    if (o.type == 0) {
        std::printf("unkown type , see --usage");
        help();
        return 255;
    }
    if (!o.server || !*o.server) {
        std::printf("server is empty, see --usage");
        help();
        return 255;
    }
    Options options;
    options.type = o.type;
    options.usage = o.usage;
    options.domain = text_of(o.domain);
    options.admin = text_of(o.admin);
    options.password = text_of(o.password);
    options.server = text_of(o.server);
    options.collection = text_of(o.collection);
    options.session_host = text_of(o.session_host);
    options.session_id = text_of(o.session_id);
    options.host_server = text_of(o.host_server);
    options.broker = text_of(o.broker);
    options.app_path = text_of(o.app_path);
    options.app_alias = text_of(o.app_alias);
    options.display_name = text_of(o.display_name);
    options.output = text_of(o.output);
    if (options.password == "-" && !read_password_line(options.password)) {
        std::printf("no password on standard input\n");
        return 255;
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("create socket err %s\n", std::strerror(errno));
        return 255;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(agent_port);
    if (inet_pton(AF_INET, options.server.c_str(), &addr.sin_addr) != 1) {
        std::printf("connect to server err %s\n", std::strerror(EINVAL));
        return 255;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("connect to server err %s\n", std::strerror(errno));
        return 255;
    }
    {
        Request request;
        std::string message, notes;
        if (!pack_request(options, request, message, notes)) {
            std::printf("%s", message.c_str());
            return 255;
        }
        std::printf("%s", notes.c_str());
        if (!send_request(fd, request)) {
            std::printf("send request err %s\n", std::strerror(errno));
            return 255;
        }
    }

    std::vector<uint8_t> buffer(recv_buffer_size);
    size_t start = 0, end = 0;
    for (;;) {
        if (start > 0) {
            // Handled messages and skipped bytes make room for the rest of the conversation.
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
        }
        ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::printf("socket err %s\n", std::strerror(errno));
            return 255;
        }
        if (n == 0)
            return 0;
        end += size_t(n);
        int rc = consume_responses(options, buffer, start, end);
        if (rc >= 0) {
            std::fflush(stdout);
            return rc;
        }
    }
}

int consume_responses(const Options& options, const std::vector<uint8_t>& buffer, size_t& start,
                      size_t end)
{
    while (end - start >= response_header_size) {
        const uint8_t* p = buffer.data() + start;
        if (std::memcmp(p, marker, marker_size) != 0) {
            ++start;
            continue;
        }
        uint64_t length = response_header_size + uint64_t(le32(p + 20));
        if (length > buffer.size()) {
            std::printf("response of %llu bytes is larger than the receive buffer\n",
                        static_cast<unsigned long long>(length));
            return 255;
        }
        if (end - start < length)
            return -1;
        int rc = handle_response(options, p, size_t(length));
        if (rc >= 0)
            return rc;
        start += size_t(length);
    }
    return -1;
}

}  // namespace dunaclient
