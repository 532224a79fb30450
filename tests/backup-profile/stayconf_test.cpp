// The editor's main window in-process under Xvfb, on the fixed profile path of a private
// "/etc" (an overlay in the sandbox's mount namespace): loading, the button bar's dispatch to
// pages and dialogs, the composed profile text and the version counter, a save as root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "gtk_harness.h"
#include "overlay.h"
#include "sandbox.h"

using pelor_test::read_file;
using pelor_test::write_file;

namespace {

const std::string kProfile = BP_PROFILE_PATH;

class Etc_environment : public testing::Environment {
public:
    void SetUp() override
    {
        pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-overlay", {"passwd", "group", "hosts"});
    }
};

testing::Environment* const etc_env = testing::AddGlobalTestEnvironment(new Etc_environment);
testing::Environment* const gtk_env = testing::AddGlobalTestEnvironment(new bp_test::Gtk_environment);

std::string composed(Main* m)
{
    char* text = nullptr;
    main_save_imp(m, &text);
    std::string s = text;
    g_free(text);
    return s;
}

// A loaded editor whose window is registered, as the program has it once started.
struct Editor {
    Main* m;
    bp_test::Ui_script ui;

    explicit Editor(const char* profile = nullptr)
    {
        if (profile)
            write_file(kProfile, profile);
        else
            unlink(kProfile.c_str());
        m = main_new();
        bp_test::pump();
        main_set_main_window(m->window);
    }
    ~Editor()
    {
        main_set_main_window(nullptr);
        g_object_unref(m);
        bp_test::pump();
    }
    MainPrivate* p() { return m->priv; }
    void click(BpControlWidgetBtnType type)
    {
        main_on_btns_clicked(m, type);
        bp_test::pump();
    }
};

TEST(Stayconf, WindowHasThreePagesOneShownAtATime)
{
    Editor e;
    EXPECT_STREQ(gtk_window_get_title(e.m->window), "备份文件");
    int w = 0, h = 0;
    gtk_window_get_default_size(e.m->window, &w, &h);
    EXPECT_EQ(w, 600);
    EXPECT_EQ(h, 450);
    const char* names[] = {"link", "route", "shell"};
    for (int page : {1, 2, 0}) {
        e.click(static_cast<BpControlWidgetBtnType>(page));
        EXPECT_EQ(e.p()->cur_page, page);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(gtk_widget_get_visible(e.p()->pages[i]), i == page) << page << " " << i;
        bp_test::screenshot(std::string("main-page-") + names[page]);
    }
    // No page of that number: all hidden, the page number kept.
    main_show_stack_page(e.m, 3);
    EXPECT_EQ(e.p()->cur_page, 0);
    for (GtkWidget* page : e.p()->pages)
        EXPECT_FALSE(gtk_widget_get_visible(page));
}

TEST(Stayconf, LoadPutsEachLineOnItsPageAndTheSaveComposesThemAgain)
{
    Editor e(
        "version,3\n"
        "lnk,dir,/srv/d1,/opt/d1,update,true,100\n"
        "lnk,file,/srv/s1,/opt/s1,symbolic\n"
        "lnk,file,/srv/f2,/opt/f2,overwrite,false,200\n"
        "rut,del,no\n"
        "rut,add,r1,10.0.0.0,255.0.0.0,10.0.0.1,,\n"
        "rut,add,r1,10.9.0.0,255.0.0.0,10.9.0.1,,\n"
        "shl,/srv/a.sh,/etc/a.sh,update\n"
        "shl,/srv/b.sh,/etc/b.sh,overwrite\n"
        "# a comment\n"
        "lnk,file,/same,/same,update\n"
        "lnk,file,/too,/few\n");
    // Refusals while loading are not shown; the links go last, the others come out reversed.
    EXPECT_TRUE(e.ui.texts().empty());
    EXPECT_EQ(composed(e.m),
              "lnk,file,/srv/f2,/opt/f2,overwrite,false,200\n"
              "lnk,file,/srv/d1,/opt/d1,update,true,100\n"
              "lnk,file,/srv/s1,/opt/s1,symbolic\n"
              "rut,del,no\n"
              "rut,add,r1,10.0.0.0,255.0.0.0,10.0.0.1,,\n"
              "shl,/srv/b.sh,/etc/b.sh,overwrite\n"
              "shl,/srv/a.sh,/etc/a.sh,update\n");
    GtkToggleButton* box = bp_test::find_toggle(GTK_WIDGET(e.p()->route_widget), "删除默认路由");
    EXPECT_FALSE(gtk_toggle_button_get_active(box));
    // A click on the box is what the next save writes.
    gtk_button_clicked(GTK_BUTTON(box));
    EXPECT_NE(composed(e.m).find("\nrut,del,yes\n"), std::string::npos);

    Editor fresh("version,1\n");
    EXPECT_TRUE(gtk_toggle_button_get_active(
        bp_test::find_toggle(GTK_WIDGET(fresh.p()->route_widget), "删除默认路由")));
    EXPECT_EQ(composed(fresh.m), "rut,del,yes\n");
}

TEST(Stayconf, EditWithoutASelectedRowAsksForOne)
{
    Editor e;
    for (int page : {0, 1, 2}) {
        e.click(static_cast<BpControlWidgetBtnType>(page));
        e.ui.box(GTK_RESPONSE_CLOSE, page == 1 ? "main-box-select-a-row" : "");
        e.click(BP_CONTROL_WIDGET_BTN_TYPE_Edt);
    }
    EXPECT_EQ(e.ui.texts(), std::vector<std::string>(3, "请选择编辑行"));
}

TEST(Stayconf, CancelledOrRefusedAddKeepsTheTypedValues)
{
    Editor e;
    BpRutDlg* rdlg = e.p()->route_dlg;
    auto rut_name = [&] {
        char *v[6];
        bp_rut_dlg_get_ndata(rdlg, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        std::string name = v[0];
        for (char* s : v)
            g_free(s);
        return name;
    };
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Route);
    e.ui.on(rdlg, [&](GtkWindow* w) {
        EXPECT_STREQ(gtk_window_get_title(w), "新增路由");
        bp_rut_dlg_set_ndata(rdlg, "r1", "10.0.0.0", "255.0.0.0", "10.0.0.1", "", "");
        gtk_dialog_response(GTK_DIALOG(rdlg), GTK_RESPONSE_CANCEL);
    });
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Add);
    EXPECT_EQ(composed(e.m), "rut,del,yes\n");
    // The next add starts from what was typed; accepted, the route is in and the form empty.
    e.ui.on(rdlg, [&](GtkWindow*) {
        EXPECT_EQ(rut_name(), "r1");
        gtk_dialog_response(GTK_DIALOG(rdlg), GTK_RESPONSE_ACCEPT);
    });
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Add);
    EXPECT_EQ(composed(e.m), "rut,del,yes\nrut,add,r1,10.0.0.0,255.0.0.0,10.0.0.1,,\n");
    EXPECT_EQ(rut_name(), "");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(rdlg)));

    // On the file page the widget's own question about a link answered No refuses the
    // definition; the dialog keeps it.
    BpDefDlg* fdlg = e.p()->link_dlg;
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Link);
    e.ui.on(fdlg, [&](GtkWindow* w) {
           EXPECT_STREQ(gtk_window_get_title(w), "新增文件");
           bp_def_dlg_set_ndata(fdlg, "/srv/x", "/opt/x", BP_FILE_OPERATION_TYPE_FOT_Symbolic);
           gtk_dialog_response(GTK_DIALOG(fdlg), GTK_RESPONSE_ACCEPT);
       })
        .box(GTK_RESPONSE_YES)
        .box(GTK_RESPONSE_NO);
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Add);
    EXPECT_EQ(e.ui.texts().size(), 2u);
    char* from = bp_def_dlg_get_from_location(fdlg);
    EXPECT_STREQ(from, "/srv/x");
    g_free(from);
    EXPECT_EQ(composed(e.m).rfind("rut,del", 0), 0u);
}

TEST(Stayconf, DeleteMarksOnTheLinkPageAndRemovesOnTheBootScriptPage)
{
    Editor e(
        "lnk,file,/srv/a,/opt/a,overwrite,true,5\n"
        "lnk,file,/srv/b,/opt/b,update,true,6\n"
        "shl,/srv/a.sh,/etc/a.sh,update\n"
        "shl,/srv/b.sh,/etc/b.sh,update\n");
    auto mark_all = [](BpBakDefWidget* w) {
        BpBakDefItemList* list = bp_bak_def_widget_get_items(w);
        for (guint i = 0; i < bp_bak_def_item_list_length(list); ++i) {
            BpBakDefItem* item = bp_bak_def_item_list_nth_data(list, i);
            bp_bak_def_item_set_is_selected(item, TRUE);
            g_object_unref(item);
        }
        g_object_unref(list);
    };
    mark_all(e.p()->link_widget);
    mark_all(e.p()->shell_widget);
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Del);
    bp_test::screenshot("main-link-marked-deleted");
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Shell);
    e.click(BP_CONTROL_WIDGET_BTN_TYPE_Del);
    EXPECT_EQ(composed(e.m),
              "lnk,file,/srv/b,/opt/b,update|deleted,true,6\n"
              "lnk,file,/srv/a,/opt/a,overwrite|deleted,true,5\n"
              "rut,del,yes\n");
}

TEST(Stayconf, VersionCounterOfAStoredProfile)
{
    struct Case {
        const char* text;
        int version;
        const char* rest;
    } cases[] = {
        {"", 0, ""},
        {"version,7\nlnk,a\n", 7, "lnk,a\n"},
        {"lnk,file,/a,/b,update\nversion,3\n", 0, "lnk,file,/a,/b,update\nversion,3\n"},
        {"version\nrut,del,yes\n", 0, "rut,del,yes\n"},
        {" version, 12abc \nx", 12, "x"},
        {"version,7", 0, "version,7"},
        {"my version,-3\n", -3, ""},
        {"version,99999999999\n", INT_MAX - 1, ""},
    };
    for (const Case& c : cases) {
        char* text = g_strdup(c.text);
        EXPECT_EQ(main_get_cur_version(&text), c.version) << c.text;
        EXPECT_STREQ(text, c.rest) << c.text;
        g_free(text);
    }
    EXPECT_EQ(main_string_index_of("路由,x", ','), 2);
    EXPECT_EQ(main_string_index_of("abc", ','), -1);
}

TEST(Stayconf, UnreadableProfileIsNotReplaced)
{
    Editor e;
    // Something stands at the profile's path that cannot be read as a file.
    ASSERT_EQ(mkdir(kProfile.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    main_save(e.m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("open file [/etc/.stayconf.ini] failed"), std::string::npos) << err;
    struct stat st {};
    ASSERT_EQ(stat(kProfile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(rmdir(kProfile.c_str()), 0) << "something was moved into it";
}

}  // namespace
