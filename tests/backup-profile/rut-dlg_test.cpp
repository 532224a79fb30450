// The route dialog under Xvfb, on a host whose network namespace holds lo and the interfaces
// eth0 and wlan0 (a veth pair of the sandbox's own namespace, renamed).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk_harness.h"
#include "rut-dlg.h"

namespace {

testing::Environment* const gtk_env = testing::AddGlobalTestEnvironment(new bp_test::Gtk_environment);

class RutDlg : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The peer is made first: eth0 comes before wlan0 in the kernel's list.
        const char* argv[] = {"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "eth0", nullptr};
        int status = -1;
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                 nullptr, nullptr, &status, nullptr));
        ASSERT_EQ(status, 0);
    }

    void SetUp() override { dlg = bp_rut_dlg_new("新增路由", main.window()); }
    void TearDown() override { gtk_widget_destroy(GTK_WIDGET(dlg)); }

    GtkComboBox* combo() { return GTK_COMBO_BOX(bp_test::find_widget(GTK_WIDGET(dlg), GTK_TYPE_COMBO_BOX)); }

    std::vector<std::string> offered()
    {
        std::vector<std::string> out;
        GtkTreeModel* model = gtk_combo_box_get_model(combo());
        GtkTreeIter iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
            char* text = nullptr;
            gtk_tree_model_get(model, &iter, 0, &text, -1);
            out.push_back(text ? text : "");
            g_free(text);
        }
        return out;
    }

    // name, addr, mask, gw, jump, nic as the dialog gives them.
    std::vector<std::string> values()
    {
        char* v[6];
        bp_rut_dlg_get_ndata(dlg, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        std::vector<std::string> out(v, v + 6);
        for (char* s : v)
            g_free(s);
        return out;
    }

    void fill(const std::vector<const char*>& v)
    {
        bp_rut_dlg_set_ndata(dlg, v[0], v[1], v[2], v[3], v[4], v[5]);
    }

    bp_test::Main_window main{gtk_label_new("main"), 400, 200};
    BpRutDlg* dlg = nullptr;
    bp_test::Ui_script ui;
};

TEST_F(RutDlg, InterfacesAreTheHostsWithoutLoopback)
{
    GList* nics = nullptr;
    ASSERT_TRUE(bp_rut_dlg_get_nics(&nics));
    std::vector<std::string> names;
    for (GList* l = nics; l; l = l->next)
        names.push_back(static_cast<char*>(l->data));
    g_list_free_full(nics, g_free);
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "wlan0"}));
    EXPECT_EQ(offered(), (std::vector<std::string>{"", "eth0", "wlan0"}));

    // Nothing chosen, or the empty entry: no interface.
    EXPECT_EQ(values()[5], "");
    gtk_combo_box_set_active(combo(), 0);
    EXPECT_EQ(values()[5], "");
    gtk_combo_box_set_active(combo(), 2);
    EXPECT_EQ(values()[5], "wlan0");
}

TEST_F(RutDlg, RequiredFieldsAreAskedForInOrderAndBlanksAreTrimmed)
{
    // Each accepted form fills one more field; a value of blanks counts as empty.
    const std::vector<std::vector<const char*>> forms = {
        {"", "", "", "", "", ""},
        {" r1 ", "", "", "", "", ""},
        {" r1 ", "10.0.0.0", "\t", "", "", ""},
        {" r1 ", "10.0.0.0", "255.0.0.0", "   ", "", ""},
        {" r1 ", " 10.0.0.0", "255.0.0.0 ", " 10.0.0.1 ", " ", ""},
    };
    for (size_t i = 0; i < forms.size(); ++i) {
        const std::vector<const char*> form = forms[i];
        ui.on(dlg, [this, form, i](GtkWindow*) {
            fill(form);
            if (i == 0)
                bp_test::screenshot("rut-dlg");
            gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
        });
        if (i + 1 < forms.size())
            ui.box(GTK_RESPONSE_CLOSE, i == 0 ? "rut-dlg-refusal" : "");
    }
    EXPECT_EQ(bp_rut_dlg_run(dlg), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(ui.texts(),
              (std::vector<std::string>{"名称不能为空", "网段地址不能为空", "子网掩码不能为空", "网关地址不能为空"}));
    // Hop count and interface may stay empty; every value loses its blanks, not the entries.
    EXPECT_EQ(values(), (std::vector<std::string>{"r1", "10.0.0.0", "255.0.0.0", "10.0.0.1", "", ""}));

    // Cancel asks nothing; a comma cannot be stored in a field.
    ui.on(dlg, [this](GtkWindow*) { gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(bp_rut_dlg_run(dlg), GTK_RESPONSE_CANCEL);
    ui.on(dlg, [this](GtkWindow*) {
          fill({"r,1", "10.0.0.0", "255.0.0.0", "10.0.0.1", "", ""});
          gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
      })
        .box(GTK_RESPONSE_CLOSE)
        .on(dlg, [this](GtkWindow*) { gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(bp_rut_dlg_run(dlg), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(ui.texts().back(), "路由内容不能包含逗号或换行");
}

TEST_F(RutDlg, ClearingKeepsTheInterfaceAndAnAbsentInterfaceSurvivesAnEdit)
{
    fill({"r1", "10.0.0.0", "255.0.0.0", "10.0.0.1", "2", "wlan0"});
    EXPECT_EQ(gtk_combo_box_get_active(combo()), 2);
    bp_rut_dlg_clear_entries(dlg);
    EXPECT_EQ(values(), (std::vector<std::string>{"", "", "", "", "", "wlan0"}));

    // A route made on a host with another interface keeps it when the form is accepted.
    fill({"r2", "10.1.0.0", "255.255.0.0", "10.1.0.1", "", "eth9"});
    EXPECT_EQ(values()[5], "eth9");
    EXPECT_EQ(offered(), (std::vector<std::string>{"", "eth0", "wlan0", "eth9"}));
    // Offered once, however often such routes are edited.
    fill({"r2", "10.1.0.0", "255.255.0.0", "10.1.0.1", "", "eth9"});
    EXPECT_EQ(offered().size(), 4u);
    fill({"r3", "10.2.0.0", "255.255.0.0", "10.2.0.1", "", ""});
    EXPECT_EQ(gtk_combo_box_get_active(combo()), 0);
}

}  // namespace
