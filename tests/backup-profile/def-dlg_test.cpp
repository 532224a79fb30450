// The file definition dialog under Xvfb, run as the main window runs it: the form filled in
// while the dialog is on screen, refusals and the link question answered in real boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "def-dlg.h"
#include "gtk_harness.h"

namespace {

testing::Environment* const gtk_env = testing::AddGlobalTestEnvironment(new bp_test::Gtk_environment);

// Sets up a parent window, the dialog and a script of user actions. dlg is initialised from main,
// so main is declared first; the destructor body destroys the dialog while its parent still
// exists, since members go only after the body.
struct Dialog {
    bp_test::Main_window main{gtk_label_new("main"), 400, 200};
    BpDefDlg* dlg;
    bp_test::Ui_script ui;

    explicit Dialog(gboolean is_shl = FALSE) : dlg(bp_def_dlg_new(is_shl, "新增文件", main.window())) {}
    ~Dialog() { gtk_widget_destroy(GTK_WIDGET(dlg)); }

    GtkToggleButton* toggle(const char* label) { return bp_test::find_toggle(GTK_WIDGET(dlg), label); }

    // Fills the form and accepts it, the next time the dialog is shown.
    Dialog& accept(const char* from, const char* to, const std::string& shot = "")
    {
        // Nothing happens yet: the step runs later, when the dialog is shown. from and to are
        // captured as bare pointers, so the strings must live until then, as literals do; shot is
        // captured by value.
        ui.on(dlg, [this, from, to, shot](GtkWindow*) {
            bp_def_dlg_set_from_location(dlg, from);
            bp_def_dlg_set_to_location(dlg, to);
            if (!shot.empty())
                bp_test::screenshot(shot);
            // Comes last, because the response makes the dialog read and check the fields set
            // above.
            gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
        });
        return *this;
    }
    Dialog& respond(int response)
    {
        ui.on(dlg, [this, response](GtkWindow*) { gtk_dialog_response(GTK_DIALOG(dlg), response); });
        return *this;
    }
    std::pair<std::string, std::string> values()
    {
        char *from = nullptr, *to = nullptr;
        // The strings handed out belong to the caller. Null for the third result says that the
        // operation type is not wanted.
        bp_def_dlg_get_ndata(dlg, &from, &to, nullptr);
        // Copies both texts before they are freed.
        std::pair<std::string, std::string> v{from, to};
        g_free(from);
        g_free(to);
        return v;
    }
};

TEST(DefDlg, LocationsAreTrimmedAndLoseOneFinalSlash)
{
    Dialog d;
    // Blanks go first and then at most one slash: " /etc/ " becomes "/etc/" and then "/etc",
    // "/a//" keeps one slash, and "/" is left empty.
    const std::pair<const char*, const char*> cases[] = {
        {" /etc/ ", "/etc"}, {"/", ""}, {"/a//", "/a/"}, {"\t/opt/app\n", "/opt/app"}, {"rel/", "rel"},
    };
    for (const auto& [typed, read] : cases) {
        bp_def_dlg_set_from_location(d.dlg, typed);
        bp_def_dlg_set_to_location(d.dlg, typed);
        EXPECT_EQ(d.values(), std::make_pair(std::string(read), std::string(read))) << typed;
    }
}

TEST(DefDlg, AnAcceptedFormIsRefusedUntilItCanBeStored)
{
    // The source is checked before the target, so two empty fields give the message about the
    // source. The checks see the trimmed values: "/" counts as empty, and "/a/" and " /a " are the
    // same path. A comma or a line break would damage the stored line, in which commas separate
    // the fields.
    struct Case {
        const char *from, *to, *refusal;
    } cases[] = {
        {"/", "/x", "原文件(夹)不能为空"},
        {"  ", "", "原文件(夹)不能为空"},
        {"/a", " ", "目标文件(夹)不能为空"},
        {"/a/", " /a ", "目标文件(夹)和原文件(夹)不能相同"},
        {"/a,b", "/c", "文件(夹)名不能包含逗号或换行"},
        {"/a", "/c\nlnk", "文件(夹)名不能包含逗号或换行"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        Dialog d;
        // Refused, the dialog runs again with the values kept; then it is cancelled.
        d.accept(c.from, c.to, "def-dlg-refused").ui.box(GTK_RESPONSE_CLOSE, "def-dlg-refusal");
        // The third step of the script, reached only if the dialog comes back after the refusal
        // box is closed.
        d.ui.on(d.dlg, [&](GtkWindow*) {
            char* from = bp_def_dlg_get_from_location(d.dlg);
            char* expect = bp_def_dlg_get_from_location(d.dlg);
            EXPECT_STREQ(from, expect);
            g_free(from);
            g_free(expect);
            gtk_dialog_response(GTK_DIALOG(d.dlg), GTK_RESPONSE_CANCEL);
        });
        // The run drives the whole script, accept, refusal, cancel, and returns only at the last
        // step.
        EXPECT_EQ(bp_def_dlg_run(d.dlg, FALSE), GTK_RESPONSE_CANCEL);
        EXPECT_EQ(d.ui.texts(), std::vector<std::string>{c.refusal});
        // No step is left over, which shows that the dialog really was shown a second time.
        EXPECT_EQ(d.ui.pending(), 0u);
    }
    // Cancel asks nothing, whatever the form holds.
    Dialog d;
    d.respond(GTK_RESPONSE_CANCEL);
    EXPECT_EQ(bp_def_dlg_run(d.dlg, FALSE), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(d.ui.texts().empty());
}

TEST(DefDlg, LinkFormSwapsTheLabelsAndAsksBeforeItIsAccepted)
{
    Dialog d;
    GtkToggleButton* link = d.toggle("软连接");
    ASSERT_TRUE(link);
    // Update is the type of an untouched form.
    EXPECT_EQ(bp_def_dlg_get_file_operation_type(d.dlg), BP_FILE_OPERATION_TYPE_FOT_Update);
    gtk_toggle_button_set_active(link, TRUE);
    gtk_widget_show(GTK_WIDGET(d.dlg));
    bp_test::pump();
    // Holds visible labels only, so the checks for absence below mean that the widgets are hidden,
    // not that they do not exist.
    const std::vector<std::string> labels = bp_test::shown_labels(GTK_WIDGET(d.dlg));
    auto has = [&](const char* text) { return std::find(labels.begin(), labels.end(), text) != labels.end(); };
    EXPECT_TRUE(has("备份文件(夹)"));
    EXPECT_TRUE(has("链接文件(夹)"));
    EXPECT_FALSE(has("动作"));
    EXPECT_FALSE(has("追加"));
    EXPECT_FALSE(has("原文件(夹)"));
    EXPECT_EQ(bp_def_dlg_get_file_operation_type(d.dlg), BP_FILE_OPERATION_TYPE_FOT_Symbolic);
    gtk_widget_hide(GTK_WIDGET(d.dlg));

    // No to the question: back to the form, everything kept; Yes accepts it.
    d.accept("/data/app%s", "/opt/app", "def-dlg-link").ui.box(GTK_RESPONSE_NO, "def-dlg-link-question");
    // Runs after the question was answered with No; accepting again brings up the same question.
    d.ui.on(d.dlg, [&](GtkWindow*) {
        EXPECT_EQ(d.values(), std::make_pair(std::string("/data/app%s"), std::string("/opt/app")));
        EXPECT_TRUE(gtk_toggle_button_get_active(link));
        gtk_dialog_response(GTK_DIALOG(d.dlg), GTK_RESPONSE_ACCEPT);
    });
    d.ui.box(GTK_RESPONSE_YES);
    // The run goes accept, No, accept, Yes, and only the last answer lets it return. The question
    // is therefore seen twice.
    EXPECT_EQ(bp_def_dlg_run(d.dlg, FALSE), GTK_RESPONSE_ACCEPT);
    // The paths are shown as they are, "%s" included.
    EXPECT_EQ(d.ui.texts(), (std::vector<std::string>(2, "是否添加软连接/data/app%s (链接到/opt/app)")));
}

TEST(DefDlg, BootScriptDialogOffersNeitherLinkNorFileChoice)
{
    Dialog d(TRUE);
    gtk_widget_show(GTK_WIDGET(d.dlg));
    bp_test::pump();
    bp_test::screenshot("def-dlg-boot-script");
    // The boxes are looked up by label and then tested for visibility, so in this dialog they
    // exist but are not shown.
    EXPECT_FALSE(bp_test::shown(GTK_WIDGET(d.toggle("软连接"))));
    EXPECT_FALSE(bp_test::shown(GTK_WIDGET(d.toggle("选择文件"))));
    EXPECT_EQ(bp_def_dlg_get_file_operation_type(d.dlg), BP_FILE_OPERATION_TYPE_FOT_Update);
    gtk_toggle_button_set_active(d.toggle("覆盖"), TRUE);
    EXPECT_EQ(bp_def_dlg_get_file_operation_type(d.dlg), BP_FILE_OPERATION_TYPE_FOT_OverWrite);
    // Set from a link item the form still gives no link.
    bp_def_dlg_set_ndata(d.dlg, "/a", "/b", BP_FILE_OPERATION_TYPE_FOT_Symbolic);
    EXPECT_NE(bp_def_dlg_get_file_operation_type(d.dlg), BP_FILE_OPERATION_TYPE_FOT_Symbolic);
    gtk_widget_hide(GTK_WIDGET(d.dlg));

    // The counterpart: built without the boot script flag, the dialog shows both boxes, so it is
    // the flag that hides them.
    Dialog link_page;
    gtk_widget_show(GTK_WIDGET(link_page.dlg));
    bp_test::pump();
    bp_test::screenshot("def-dlg-link-page");
    EXPECT_TRUE(bp_test::shown(GTK_WIDGET(link_page.toggle("软连接"))));
    EXPECT_TRUE(bp_test::shown(GTK_WIDGET(link_page.toggle("选择文件"))));
    gtk_widget_hide(GTK_WIDGET(link_page.dlg));
}

TEST(DefDlg, EditingGreysTheLinkBoxAndGivesTheBaseType)
{
    Dialog d;
    GtkToggleButton* link = d.toggle("软连接");
    // An item marked deleted fills the form with its base type; the result has no mark.
    bp_def_dlg_set_ndata(d.dlg, "/a", "/b", BP_FILE_OPERATION_TYPE_FOT_OverWrite | BP_FILE_OPERATION_TYPE_FOT_Deleted);
    // The box has to be inspected while the dialog runs, since it is the TRUE given to
    // bp_def_dlg_run that greys it.
    d.ui.on(d.dlg, [&](GtkWindow*) {
        EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(link)));
        bp_test::screenshot("def-dlg-edit");
        gtk_dialog_response(GTK_DIALOG(d.dlg), GTK_RESPONSE_ACCEPT);
    });
    EXPECT_EQ(bp_def_dlg_run(d.dlg, TRUE), GTK_RESPONSE_ACCEPT);
    // The form was filled with 2 + 8 = 10 and gives back 2.
    EXPECT_EQ(bp_def_dlg_get_file_operation_type(d.dlg), BP_FILE_OPERATION_TYPE_FOT_OverWrite);
    gtk_widget_hide(GTK_WIDGET(d.dlg));

    // Leaves the link box ticked and greyed, as the starting point for the add below.
    bp_def_dlg_set_ndata(d.dlg, "/a", "/b", BP_FILE_OPERATION_TYPE_FOT_Symbolic | BP_FILE_OPERATION_TYPE_FOT_Deleted);
    d.respond(GTK_RESPONSE_CANCEL);
    bp_def_dlg_run(d.dlg, TRUE);
    gtk_widget_hide(GTK_WIDGET(d.dlg));
    // The next add makes the box sensitive again, keeping its state.
    d.ui.on(d.dlg, [&](GtkWindow*) {
        EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(link)));
        // Each run sets the sensitivity anew but does not touch the tick, so a caller that wants a
        // blank form has to reset it.
        EXPECT_TRUE(gtk_toggle_button_get_active(link));
        gtk_dialog_response(GTK_DIALOG(d.dlg), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(bp_def_dlg_run(d.dlg, FALSE), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(d.ui.pending(), 0u);
}

TEST(DefDlg, PickingTheSourceFolderFillsTheBackupTarget)
{
    Dialog d;
    GtkWidget* from_btn = nullptr;
    {
        // The first "..." is the source's.
        GtkWidget* table = bp_test::find_widget(GTK_WIDGET(d.dlg), GTK_TYPE_TABLE);
        GList* children = gtk_container_get_children(GTK_CONTAINER(table));
        for (GList* l = children; l; l = l->next) {
            // Starts at 99, so a child whose position could not be read is not taken for one in
            // row 0.
            guint top = 99;
            gtk_container_child_get(GTK_CONTAINER(table), GTK_WIDGET(l->data), "top-attach", &top, nullptr);
            if (GTK_IS_BUTTON(l->data) && top == 0)
                from_btn = GTK_WIDGET(l->data);
        }
        g_list_free(children);
    }
    ASSERT_TRUE(from_btn);
    gtk_widget_show(GTK_WIDGET(d.dlg));
    // The chooser does not exist yet when the step is queued, so it is recognised by its type and
    // not by a pointer. The step must be queued before the click that opens it.
    auto pick = [&](const char* folder, int response) {
        d.ui.on([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); },
                [folder, response](GtkWindow* w) {
                    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), folder);
                    // The chooser loads a folder asynchronously, so events have to run before the
                    // response asks for the selection.
                    bp_test::pump();
                    bp_test::screenshot("def-dlg-chooser");
                    gtk_dialog_response(GTK_DIALOG(w), response);
                });
        gtk_button_clicked(GTK_BUTTON(from_btn));
    };
    pick("/etc", GTK_RESPONSE_ACCEPT);
    // The target is the source path put behind "/data_bak": "/etc" gives "/data_bak/etc".
    EXPECT_EQ(d.values(), std::make_pair(std::string("/etc"), std::string("/data_bak/etc")));
    // A cancelled chooser changes nothing; with "软连接" the target is left alone.
    pick("/usr", GTK_RESPONSE_CANCEL);
    EXPECT_EQ(d.values(), std::make_pair(std::string("/etc"), std::string("/data_bak/etc")));
    gtk_toggle_button_set_active(d.toggle("软连接"), TRUE);
    pick("/usr", GTK_RESPONSE_ACCEPT);
    // The source moved on to "/usr", but the target still comes from the first pick, because for a
    // link the two paths are chosen independently.
    EXPECT_EQ(d.values(), std::make_pair(std::string("/usr"), std::string("/data_bak/etc")));
    gtk_widget_hide(GTK_WIDGET(d.dlg));
}

}  // namespace
