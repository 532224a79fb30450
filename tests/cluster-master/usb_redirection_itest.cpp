// USB redirection and PCI inventories on an in-process cluster master: test-side nodes on real
// node links play the USB host and the node that runs the virtual server, and record what
// they receive; the rules file is the console's; every inventory is published to a real
// RabbitMQ broker on 127.0.0.1:5672 (free in this test program's network namespace), read
// back from the queue the cluster master declares itself.
#include <gtest/gtest.h>

#include <cstdio>

#include "amqp_consumer.h"
#include "cm_inproc.h"
#include "rabbitmq_fixture.h"

using namespace cm_test;
using pelor_test::Amqp_consumer;
using pelor_test::Rabbitmq_broker;

namespace {

std::unique_ptr<Rabbitmq_broker> s_broker;
// The cluster master of an earlier test declared the queue (it outlives the Cm on the broker).
bool s_queue_declared = false;

const std::string H = "usbhost-1", W = "vmnode-2", X = "other-3";

std::string rules_path() { return pelor_test::service_home() + "/.mavo/usbSettings.json"; }

std::string rule(const std::string& vid, const std::string& pid, const std::string& vm)
{
    return "{\"vid\":\"" + vid + "\",\"pid\":\"" + pid + "\",\"extern\":{\"usb_host_uuid\":\"" + H +
           "\",\"vm_uuid\":\"" + vm + "\",\"usbVersion\":\"2.0\"}}";
}

// As the console should: a scratch file renamed over the rules file.
void write_rules(const std::string& text)
{
    pelor_test::write_file(rules_path() + ".tmp", text);
    ASSERT_EQ(0, rename((rules_path() + ".tmp").c_str(), rules_path().c_str()));
}

// One device element of H's inventory.
std::string device(const std::string& vid, const std::string& pid, int on, const std::string& host = H)
{
    return "{\"busnum\":1,\"devnum\":4,\"class\":\"0\",\"subClass\":\"0\",\"vid\":\"" + vid + "\",\"pid\":\"" + pid +
           "\",\"name\":\"Receiver\",\"rate\":\"12\",\"usb_host_uuid\":\"" + host +
           "\",\"host_ip\":\"127.0.0.51\",\"plugin_status\":" + std::to_string(on) + ",\"redirect_status\":0,\"port\":0}";
}

// A text as it stands in an event element: its quotes escaped.
std::string quotes(std::string text)
{
    for (size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 6)
        text.replace(at, 1, "&quot;");
    return text;
}

std::string usb_info(const std::string& json) { return "mavo_cmd: usb_info\nusb_info: " + json + "\n"; }

class Usb : public Inproc_cm {
protected:
    Usb() : Inproc_cm(48590) {}
    static void SetUpTestSuite()
    {
        pelor_test::Rabbitmq_options o;
        o.port = 5672;
        s_broker = std::make_unique<Rabbitmq_broker>(o);
    }
    static void TearDownTestSuite() { s_broker.reset(); }
    void SetUp() override
    {
        setenv("MAVO_MQ_USER", s_broker->user().c_str(), 1);
        setenv("MAVO_MQ_PASSWORD", s_broker->password().c_str(), 1);
        mkdir((pelor_test::service_home() + "/.mavo").c_str(), 0755);
        write_rules("[" + rule("0x046d", "0xc52b", "vs1") + "]");
        start();
        consumer = std::make_unique<Amqp_consumer>(*s_broker);
        ASSERT_TRUE(consumer->ok());
        if (s_queue_declared)
            consumer->take_queue(Cm::usb_queue_name);
        h = join("127.0.0.51", H);
        w = join("127.0.0.52", W);
        x = join("127.0.0.53", X);
    }
    void TearDown() override
    {
        consumer.reset();
        Inproc_cm::TearDown();
        unsetenv("MAVO_MQ_USER");
        unsetenv("MAVO_MQ_PASSWORD");
    }
    // Every frame the cluster master sent n since the last call; the requests n sent before are done.
    std::vector<std::string> sent_to(Test_node& n) { return n.frames_so_far(); }
    // n sends body, and it has been handled.
    void request(Test_node& n, const std::string& body, std::vector<std::string>* own = nullptr)
    {
        ASSERT_TRUE(n.send(body));
        auto frames = sent_to(n);
        if (own)
            *own = frames;
        else
            EXPECT_EQ(std::vector<std::string>(), frames) << body;
    }
    // W runs virtual server vs1 of alice.
    void start_vs1()
    {
        request(*w, "mavo_cmd: desktop_status\n" + record("alice", "vs1", 8, "is_server: 1\n"));
    }
    // Events published since the last call, once at least n have arrived.
    std::vector<std::string> events(size_t n)
    {
        std::vector<std::string> got;
        pelor_test::wait_until([&] {
            if (!s_queue_declared) {
                if (!cm->usb_channel_declared())
                    return false;
                s_queue_declared = true;
            }
            for (auto& m : consumer->take_queue(Cm::usb_queue_name))
                got.push_back(m.body);
            return got.size() >= n;
        }, std::chrono::seconds(30));
        return got;
    }
    Usb_device_map table() { return cm->usb_devices(); }

    std::unique_ptr<Amqp_consumer> consumer;
    std::unique_ptr<Test_node> h, w, x;
};

const std::string start_frame =
    "mavo_cmd: start_usbredirserver\nvid: 046d\npid: c52b\nusb_host_ip: 127.0.0.51\nusb_host_uuid: " + H +
    "\nusbVersion: 2.0\nvm_uuid: vs1\n";

std::string stop_frame(const std::string& user, const std::string& port, const char* update)
{
    return "mavo_cmd: stop_usbredirserver\nusername: " + user + "\nusb_host_uuid: " + H +
           "\nvid: 046d\npid: c52b\nusb_host_ip: 127.0.0.51\nusb_host_port: " + port + "\nvm_uuid: vs1\n" +
           "update_redirect_status: " + update + "\nneed_response: false\n";
}

std::string status_frame(const char* redirected, const std::string& vm, const std::string& port)
{
    return "mavo_cmd: update_usb_redirect_status\nusb_host_uuid: " + H + "\nvid: 046d\npid: c52b\nredirect_status: " +
           redirected + "\nvm_uuid: " + vm + "\nusb_host_port: " + port + "\n";
}

const std::string add_from_host = "mavo_cmd: add_usb\nusb_host_uuid: " + H +
                                  "\nvid: 046d\npid: c52b\nusb_host_ip: 127.0.0.51\nusb_host_port: 4000\n"
                                  "vm_uuid: vs1\nusbVersion: 2.0\n";
const std::string outcome_added = "mavo_cmd: usb_redirect_status\nusb_host_uuid: " + H +
                                  "\nvid: 046d\npid: c52b\nusb_host_port: 4000\nvm_uuid: vs1\nredirect_status: 0\n"
                                  "action: add\n";

// One device from its plug-in to the virtual server and back: the operations each node gets.
TEST_F(Usb, ADeviceGoesToItsVirtualServerAndComesBack)
{
    start_vs1();
    const std::string inventory = "{\"usb\":[" + device("46d", "c52b", 1) + "]}";
    std::vector<std::string> got;
    request(*h, usb_info(inventory), &got);
    EXPECT_EQ(std::vector<std::string>{start_frame}, got);
    auto t = table();
    ASSERT_EQ(1u, t.count(H + "_046d_c52b"));
    EXPECT_FALSE(t[H + "_046d_c52b"].redirected);

    // The host's server listens: the attach goes to the virtual server's node with its user.
    request(*h, add_from_host);
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: add_usb\nusb_host_uuid: " + H +
                                       "\nvid: 046d\npid: c52b\nusb_host_ip: 127.0.0.51\nusb_host_port: 4000\n"
                                       "username: alice\nusbVersion: 2.0\nvm_uuid: vs1\n"},
              sent_to(*w));
    request(*w, outcome_added);
    EXPECT_EQ(std::vector<std::string>{status_frame("true", "vs1", "4000")}, sent_to(*h));
    t = table();
    EXPECT_TRUE(t[H + "_046d_c52b"].redirected);
    EXPECT_EQ(4000, t[H + "_046d_c52b"].redirect_port);
    EXPECT_EQ("vs1", t[H + "_046d_c52b"].vm_uuid);

    // Reported again as on: nothing happens, and the redirection stays the cluster master's.
    request(*h, usb_info(inventory));
    EXPECT_TRUE(table()[H + "_046d_c52b"].redirected);

    // Pulled out while redirected to a running virtual server.
    request(*h, usb_info("{\"usb\":[" + device("46d", "c52b", 0) + "]}"), &got);
    EXPECT_EQ(std::vector<std::string>{stop_frame("alice", "4000", "false")}, got);
    EXPECT_EQ(0u, table().size());

    // Plugged in again and attached; the virtual server shuts down.
    request(*h, usb_info(inventory), &got);
    EXPECT_EQ(std::vector<std::string>{start_frame}, got);
    request(*w, outcome_added);
    EXPECT_EQ(std::vector<std::string>{status_frame("true", "vs1", "4000")}, sent_to(*h));
    request(*w, "mavo_cmd: do_stop_redir\nvm_uuid: vs1\n");
    EXPECT_EQ(std::vector<std::string>{stop_frame("alice", "4000", "true")}, sent_to(*h));
    // Started again: the device already redirected to it is started again.
    request(*w, "mavo_cmd: do_start_redir\nvm_uuid: vs1\n");
    EXPECT_EQ(std::vector<std::string>{start_frame}, sent_to(*h));

    // Once no node lists the virtual server any more, the stop names the administrator.
    request(*w, "mavo_cmd: session_exit\nusername: alice\ndesktop: vs1\n");
    request(*x, "mavo_cmd: do_stop_redir\nvm_uuid: vs1\n");
    EXPECT_EQ(std::vector<std::string>{stop_frame("mcadmin1", "4000", "true")}, sent_to(*h));

    // The rule goes while vs1 is stopped: the redirection is cleared on the host.
    write_rules("[]");
    EXPECT_EQ("", command("virtualserver_usb_filter_change"));
    EXPECT_EQ(std::vector<std::string>{status_frame("false", "", "0")}, sent_to(*h));
    t = table();
    EXPECT_FALSE(t[H + "_046d_c52b"].redirected);
    EXPECT_EQ(0, t[H + "_046d_c52b"].redirect_port);
    EXPECT_TRUE(sent_to(*w).empty());

    // Every well-formed report was published whole, in order.
    auto published = events(4);
    ASSERT_EQ(4u, published.size());
    for (size_t i = 0; i < published.size(); ++i) {
        std::string json = quotes(i == 2 ? "{\"usb\":[" + device("46d", "c52b", 0) + "]}" : inventory);
        EXPECT_EQ(0u, published[i].find("<list>\n<event>Report Device|")) << published[i];
        EXPECT_NE(std::string::npos,
                  published[i].find("|info|deviceType=usb|device_info=" + json + "</event>\n</list>\n"))
            << published[i];
    }
    auto bindings = s_broker->ctl({"list_bindings", "-p", Rabbitmq_broker::vhost});
    EXPECT_NE(std::string::npos,
              bindings.second.find("mavo.vm_server_usb.exchange\texchange\tmavo.vm_server_usb.queue\tqueue\t"
                                   "mavo.vm_server_usb.key"))
        << bindings.second;
}

// Reports that are not inventories, odd elements, and the outcomes of failed attaches and detaches.
TEST_F(Usb, ReportsAndOutcomes)
{
    request(*h, usb_info("{}"));
    request(*h, usb_info("not json"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "invalide usb_info"));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "failed to parse usb_info"));
    request(*h, usb_info("{\"usb\":[]}"));
    EXPECT_EQ(0u, table().size());
    // Only the report with an array was published.
    auto published = events(1);
    ASSERT_EQ(1u, published.size());
    EXPECT_NE(std::string::npos, published[0].find("device_info={&quot;usb&quot;:[]}"));

    // Off at its first report: inserted with a warning, nothing sent; the next "off" removes it.
    // A pid that is not hexadecimal reads as 0, the vid of the same element still counts.
    request(*h, usb_info("{\"usb\":[" + device("46d", "c52b", 0) + "," + device("1", "zz", 1) + ",7]}"));
    auto t = table();
    EXPECT_EQ(2u, t.size());
    EXPECT_EQ(1u, t.count(H + "_046d_c52b"));
    EXPECT_EQ(1u, t.count(H + "_0001_0000"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "device is not on, but the type is DEV_PLUG_IN"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "parse_usb_info: invalid value_usb_device"));
    request(*h, usb_info("{\"usb\":[" + device("46d", "c52b", 0) + "]}"));
    EXPECT_EQ(0u, table().count(H + "_046d_c52b"));
    // A member that cannot be read drops the whole report; a line end drops its element.
    request(*h, usb_info("{\"usb\":[" + device("2", "2", 1) + ",{\"busnum\":\"one\"}]}"));
    request(*h, usb_info("{\"usb\":[{\"vid\":\"3\",\"pid\":\"3\",\"usb_host_uuid\":\"" + H +
                         "\",\"host_ip\":\"1\\nmavo_cmd: x\",\"plugin_status\":1}]}"));
    EXPECT_EQ(1u, table().size());
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "holds a line end"));

    // Outcomes: a failed attach leaves the device free (port 0); a failed detach keeps it redirected.
    start_vs1();
    std::vector<std::string> started;
    request(*h, usb_info("{\"usb\":[" + device("46d", "c52b", 1) + "]}"), &started);
    EXPECT_EQ(std::vector<std::string>{start_frame}, started);
    struct {
        const char* action;
        const char* status;
        const char* told;
        const char* port;
    } cases[] = {
        {"add", "1", "false", "0"},
        {"add", "0", "true", "4000"},
        {"del", "1", "true", "4000"},
        {"del", "0", "false", "0"},
    };
    for (auto& c : cases) {
        std::vector<std::string> got;
        request(*h, std::string("mavo_cmd: usb_redirect_status\nusb_host_uuid: ") + H +
                        "\nvid: 046d\npid: c52b\nusb_host_port: 4000\nvm_uuid: vs1\nredirect_status: " + c.status +
                        "\naction: " + c.action + "\n",
                &got);
        EXPECT_EQ(std::vector<std::string>{status_frame(c.told, "vs1", c.port)}, got) << c.action << c.status;
        EXPECT_EQ(std::string(c.told) == "true", table()[H + "_046d_c52b"].redirected) << c.action << c.status;
    }

    // The reset command clears the mark only, sends nothing, and warns for an unknown device.
    request(*h, std::string("mavo_cmd: usb_redirect_status\nusb_host_uuid: ") + H +
                    "\nvid: 046d\npid: c52b\nusb_host_port: 4000\nvm_uuid: vs1\nredirect_status: 0\naction: add\n",
            &started);
    EXPECT_EQ("", command("virtualserver_reset_usb_redirect_status " + H + " 046d c52b"));
    t = table();
    EXPECT_FALSE(t[H + "_046d_c52b"].redirected);
    EXPECT_EQ(4000, t[H + "_046d_c52b"].redirect_port);
    EXPECT_EQ("vs1", t[H + "_046d_c52b"].vm_uuid);
    EXPECT_EQ("", command("virtualserver_reset_usb_redirect_status " + H + " 9999 c52b"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "failed to reset usb redirect status, " + H + ":9999:c52b do not exist"));
    EXPECT_EQ("usage: cmd_virtualserver_reset_usb_redirect_status <usb_host_uuid> <vid> <pid>\n",
              command("virtualserver_reset_usb_redirect_status " + H + " 046d"));
    EXPECT_TRUE(sent_to(*h).empty());
    EXPECT_TRUE(sent_to(*w).empty());
}

// Rule changes while the virtual server runs, and a rule written in capitals.
TEST_F(Usb, RuleChanges)
{
    start_vs1();
    std::vector<std::string> told;
    // Not named by the rule read at start: no rule for this device.
    request(*h, usb_info("{\"usb\":[" + device("1234", "abcd", 1) + "]}"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "can't find filter " + H + "_1234_abcd from map_filter"));

    // Added in capitals: it meets the device reported in lower case.
    write_rules("[" + rule("0x046d", "0xc52b", "vs1") + "," + rule("0x1234", "0xABCD", "vs1") + "]");
    EXPECT_EQ("", command("virtualserver_usb_filter_change"));
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: start_usbredirserver\nvid: 1234\npid: abcd\nusb_host_ip: "
                                       "127.0.0.51\nusb_host_uuid: " + H + "\nusbVersion: 2.0\nvm_uuid: vs1\n"},
              sent_to(*h));

    // A half-written rules file changes nothing: no stop reaches the host.
    pelor_test::write_file(rules_path(), "[" + rule("0x046d", "0xc52b", "vs1").substr(0, 20));
    EXPECT_EQ("", command("virtualserver_usb_filter_change"));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "keeping the 2 usb filter rules read before"));
    EXPECT_TRUE(sent_to(*h).empty());

    // The device is attached; its rule then names another virtual server ("update"): only logged.
    request(*h, std::string("mavo_cmd: usb_redirect_status\nusb_host_uuid: ") + H +
                    "\nvid: 1234\npid: abcd\nusb_host_port: 4001\nvm_uuid: vs1\nredirect_status: 0\naction: add\n",
            &told);
    write_rules("[" + rule("0x046d", "0xc52b", "vs1") + "," + rule("0x1234", "0xABCD", "vs2") + "]");
    EXPECT_EQ("", command("virtualserver_usb_filter_change"));
    EXPECT_EQ(0, log.count(PELOR_LOG_NOTE, "usb has been redirected"));  // vs2 does not run: cleared
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: update_usb_redirect_status\nusb_host_uuid: " + H +
                                       "\nvid: 1234\npid: abcd\nredirect_status: false\nvm_uuid: \nusb_host_port: 0\n"},
              sent_to(*h));
    request(*w, "mavo_cmd: desktop_status\n" + record("alice", "vs1", 8, "is_server: 1\n") +
                    record("bob", "vs2", 9, "is_server: 1\n"));
    request(*h, std::string("mavo_cmd: usb_redirect_status\nusb_host_uuid: ") + H +
                    "\nvid: 1234\npid: abcd\nusb_host_port: 4001\nvm_uuid: vs2\nredirect_status: 0\naction: add\n",
            &told);
    write_rules("[" + rule("0x046d", "0xc52b", "vs1") + "," + rule("0x1234", "0xabcd", "vs1") + "]");
    EXPECT_EQ("", command("virtualserver_usb_filter_change"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "usb has been redirected"));
    EXPECT_TRUE(sent_to(*h).empty());

    // Removed while its virtual server runs: the host is told to stop.
    write_rules("[" + rule("0x046d", "0xc52b", "vs1") + "]");
    EXPECT_EQ("", command("virtualserver_usb_filter_change"));
    EXPECT_EQ(std::vector<std::string>{"mavo_cmd: stop_usbredirserver\nusername: alice\nusb_host_uuid: " + H +
                                       "\nvid: 1234\npid: abcd\nusb_host_ip: 127.0.0.51\nusb_host_port: 4001\n"
                                       "vm_uuid: vs1\nupdate_redirect_status: false\nneed_response: false\n"},
              sent_to(*h));
}

// Who may ask for what: a node other than the USB host cannot attach or detach its device, nor
// report its outcome; a redirection started from a request needs a rule that names it.
TEST_F(Usb, RequestsAreCheckedAgainstTheirSender)
{
    start_vs1();
    std::vector<std::string> started;
    request(*h, usb_info("{\"usb\":[" + device("46d", "c52b", 1) + "]}"), &started);
    EXPECT_EQ(std::vector<std::string>{start_frame}, started);
    request(*x, add_from_host);
    request(*x, "mavo_cmd: del_usb\nusb_host_uuid: " + H +
                    "\nvid: 046d\npid: c52b\nusb_host_ip: 127.0.0.51\nusb_host_port: 4000\nvm_uuid: vs1\n"
                    "need_response: true\n");
    EXPECT_EQ(2, log.count(PELOR_LOG_WARN, "refused: not its USB host"));
    EXPECT_TRUE(sent_to(*w).empty());
    // An outcome from a node that neither has the device nor was sent it.
    request(*x, outcome_added);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "neither its USB host nor the node it was sent to"));
    EXPECT_FALSE(table()[H + "_046d_c52b"].redirected);
    // A redirection for a virtual machine that no rule names, and one for a device without a rule.
    const std::string pre = "mavo_cmd: pre_start_redir\nvid: 046d\npid: c52b\nusb_host_ip: 127.0.0.51\n"
                            "usb_host_uuid: " + H + "\nusbVersion: 2.0\nvm_uuid: ";
    request(*x, pre + "intruder\n");
    request(*x, "mavo_cmd: pre_start_redir\nvid: 0bad\npid: c52b\nusb_host_ip: 127.0.0.51\nusb_host_uuid: " + H +
                    "\nusbVersion: 2.0\nvm_uuid: vs1\n");
    EXPECT_EQ(2, log.count(PELOR_LOG_WARN, "pre_start_redir of"));
    EXPECT_TRUE(sent_to(*h).empty());
    // With the rule's own values it starts, whoever asks.
    request(*x, pre + "vs1\n");
    EXPECT_EQ(std::vector<std::string>{start_frame}, sent_to(*h));

    // The node the attach was forwarded to may report the outcome (and the host, as above).
    request(*h, add_from_host);
    sent_to(*w);
    request(*w, outcome_added);
    EXPECT_EQ(std::vector<std::string>{status_frame("true", "vs1", "4000")}, sent_to(*h));
}

std::string pci(const std::string& busid, const std::string& vid, const std::string& extra = "")
{
    return "{\"busid\":\"" + busid + "\",\"vid\":\"" + vid + "\",\"pid\":\"1234\"" + extra + "}";
}

// What the nodes report about their PCI devices, what the table keeps and what is published.
TEST_F(Usb, PciInventoriesAndSessions)
{
    auto inventory = [&](const std::string& host, const std::string& array) {
        request(*h, "mavo_cmd: update_pci_devices\npci_devices: " + array + "\nhost_uuid: " + host + "\n");
    };
    auto session = [&](const std::string& host, const std::string& array) {
        request(*h, "mavo_cmd: update_session_pci_device\nhost_uuid: " + host +
                        "\nvm_uuid: vs1\ndevice_type: pci\nusername: alice\ndesktop: vs1\ndevice_info: " + array + "\n");
    };
    auto pci_table = [&]() {
        return on_main([&] {
            std::string out;
            for (auto& [slot, n] : cm->nodes())
                for (auto& [id, d] : n.pci_devices)
                    out += n.uuid + ":" + id + "=" + d.vid + "," + d.pid + "," + d.model + "," + d.host_uuid + "," +
                           d.vm_uuid + " ";
            return out;
        });
    };
    inventory(W, "[" + pci("0000:05:00.0", "10de", ",\"model\":\"T4\"") + "," + pci("0000:06:00.0", "8086") + "," +
                     pci("0000:06:00.0", "8087") + "]");
    EXPECT_EQ(W + ":0000:05:00.0=10de,1234,T4," + W + ", " + W + ":0000:06:00.0=8087,1234,," + W + ", ", pci_table());

    // Taken by vs1; a "del" of a slot never reported, and an unknown host, change nothing.
    session(W, "[{\"busid\":\"0000:05:00.0\",\"vid\":\"10de\",\"pid\":\"1234\",\"oper\":\"add\"},"
               "{\"busid\":\"0000:09:00.0\",\"oper\":\"del\"},{\"vid\":\"1\"},3]");
    session("nobody", "[{\"busid\":\"0000:06:00.0\",\"oper\":\"add\"}]");
    EXPECT_EQ(W + ":0000:05:00.0=10de,1234,T4," + W + ",vs1 " + W + ":0000:06:00.0=8087,1234,," + W + ", ", pci_table());
    // A slot never reported, taken: a record with an empty model.
    session(W, "[{\"busid\":\"0000:07:00.0\",\"vid\":\"1af4\",\"pid\":\"0001\",\"oper\":\"add\"}]");
    EXPECT_NE(std::string::npos, pci_table().find(W + ":0000:07:00.0=1af4,0001,," + W + ",vs1 "));

    // Reported again: the holder stays; the slots not reported go, held or not.
    inventory(W, "[" + pci("0000:05:00.0", "10de") + "," + pci("0000:08:00.0", "15b3") + "]");
    EXPECT_EQ(W + ":0000:05:00.0=10de,1234,T4," + W + ",vs1 " + W + ":0000:08:00.0=15b3,1234,," + W + ", ", pci_table());

    // Nothing valid, not an array, not JSON, an unknown host: the table stays, nothing published.
    inventory(W, "[3,{\"vid\":\"1\"},{\"busid\":null}]");
    inventory(W, "[]");
    inventory(W, "{}");
    inventory(W, "[");
    inventory("nobody", "[" + pci("0000:01:00.0", "1") + "]");
    session(W, "{}");
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "Failed to parse pci_devices"));
    EXPECT_EQ(2, log.count(PELOR_LOG_ERR, "invalid pci_devices json"));
    EXPECT_EQ(3, log.count(PELOR_LOG_WARN, "pci device invalid,not found busid"));
    EXPECT_EQ(2, log.count(PELOR_LOG_WARN, "one invalid pci device"));
    EXPECT_EQ(W + ":0000:05:00.0=10de,1234,T4," + W + ",vs1 " + W + ":0000:08:00.0=15b3,1234,," + W + ", ", pci_table());

    auto published = events(2);
    ASSERT_EQ(2u, published.size());
    const std::string q = "&quot;";
    auto obj = [&](const std::string& busid, const std::string& vid, const std::string& vm) {
        return "{" + q + "busid" + q + ":" + q + busid + q + "," + q + "host_uuid" + q + ":" + q + W + q + "," + q +
               "pid" + q + ":" + q + "1234" + q + "," + q + "vid" + q + ":" + q + vid + q + "," + q + "vm_uuid" + q +
               ":" + q + vm + q + "}";
    };
    EXPECT_NE(std::string::npos,
              published[0].find("|info|deviceType=pci|device_info={" + q + "pci" + q + ":[" +
                                obj("0000:05:00.0", "10de", "") + "," + obj("0000:06:00.0", "8087", "") +
                                "]}\n</event>\n</list>\n"))
        << published[0];
    EXPECT_NE(std::string::npos,
              published[1].find("|info|deviceType=pci|device_info={" + q + "pci" + q + ":[" +
                                obj("0000:05:00.0", "10de", "vs1") + "," + obj("0000:08:00.0", "15b3", "") +
                                "]}\n</event>\n</list>\n"))
        << published[1];
}

}  // namespace
