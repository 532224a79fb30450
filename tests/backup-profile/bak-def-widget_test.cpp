// The file definition list under Xvfb: items added, refused, marked, edited and deleted through
// the widget's operations and its renderers' clicks, message boxes answered as a user would.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bak-def-widget.h"
#include "gtk_harness.h"

namespace {

testing::Environment* const gtk_env = testing::AddGlobalTestEnvironment(new bp_test::Gtk_environment);

const char* const kLinkQuestion =
    "链接的原文件(夹)必须包含在之前定义的非链接的文件夹下,才能备份.\n否则仅建立软链接.\n是否继续";

using Emitted = std::vector<std::pair<int, guint>>;

void record(BpBakDefWidget*, int index, guint total, gpointer data)
{
    static_cast<Emitted*>(data)->emplace_back(index, total);
}

BpBakDefItem* item(const char* from, const char* to, int op, gint64 time = 0)
{
    return bp_bak_def_item_new(from, to, op, time);
}

struct Page {
    BpBakDefWidget* w;
    bp_test::Main_window window;
    Emitted emitted;
    bp_test::Box_answerer boxes;

    explicit Page(gboolean is_shl = FALSE) : w(bp_bak_def_widget_new(is_shl)), window(GTK_WIDGET(w))
    {
        g_signal_connect(w, "sig-selection-changed", G_CALLBACK(record), &emitted);
    }

    GtkTreeView* view() { return GTK_TREE_VIEW(gtk_bin_get_child(GTK_BIN(w))); }
    GtkTreeModel* model() { return gtk_tree_view_get_model(view()); }

    // Adds an item, answering Yes to the link question; the widget holds its own reference.
    bool add(const char* from, const char* to, int op, gint64 time = 0)
    {
        if (op & BP_FILE_OPERATION_TYPE_FOT_Symbolic)
            boxes.answer(GTK_RESPONSE_YES);
        BpBakDefItem* it = item(from, to, op, time);
        const bool added = bp_bak_def_widget_add_item(w, it);
        g_object_unref(it);
        bp_test::pump();
        return added;
    }

    BpBakDefItem* nth(guint i)
    {
        BpBakDefItemList* list = bp_bak_def_widget_get_items(w);
        BpBakDefItem* it = bp_bak_def_item_list_nth_data(list, i);
        g_object_unref(list);
        return it;  // a new reference
    }

    std::vector<std::string> list_froms()
    {
        std::vector<std::string> out;
        BpBakDefItemList* list = bp_bak_def_widget_get_items(w);
        for (guint i = 0; i < bp_bak_def_item_list_length(list); ++i) {
            BpBakDefItem* it = bp_bak_def_item_list_nth_data(list, i);
            out.push_back(it->from);
            g_object_unref(it);
        }
        g_object_unref(list);
        return out;
    }

    std::vector<std::string> row_froms()
    {
        std::vector<std::string> out;
        GtkTreeIter iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(model(), &iter); ok;
             ok = gtk_tree_model_iter_next(model(), &iter)) {
            char* from = nullptr;
            gtk_tree_model_get(model(), &iter, BP_BAK_DEF_WIDGET_COL_IDX_FROM, &from, -1);
            out.push_back(from);
            g_free(from);
        }
        return out;
    }

    GtkTreeIter row(int i)
    {
        GtkTreeIter iter{};
        EXPECT_TRUE(gtk_tree_model_iter_nth_child(model(), &iter, nullptr, i));
        return iter;
    }

    // The row's check marks as "1"/"0" letters, top to bottom.
    std::string marks()
    {
        std::string s;
        const int n = gtk_tree_model_iter_n_children(model(), nullptr);
        for (int i = 0; i < n; ++i) {
            GtkTreeIter iter = row(i);
            gboolean sel = FALSE;
            gtk_tree_model_get(model(), &iter, BP_BAK_DEF_WIDGET_COL_IDX_SEL, &sel, -1);
            BpBakDefItem* it = nth(static_cast<guint>(i));
            // The row's box and the item's flag must agree.
            EXPECT_EQ(sel, bp_bak_def_item_get_is_selected(it)) << "row " << i;
            g_object_unref(it);
            s += sel ? '1' : '0';
        }
        return s;
    }

    GtkCellRenderer* renderer(int column)
    {
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(gtk_tree_view_get_column(view(), column)));
        GtkCellRenderer* r = GTK_CELL_RENDERER(cells->data);
        g_list_free(cells);
        return r;
    }

    // A click on a check box of the row; `then_select` lets the click move the row selection
    // as well, as a real click on a row not yet selected does.
    void click_box(int column, int i, bool then_select = false)
    {
        const std::string path = std::to_string(i);
        g_signal_emit_by_name(renderer(column), "toggled", path.c_str());
        if (then_select)
            select(i);
        bp_test::pump();
    }

    void select(int i)
    {
        GtkTreePath* path = gtk_tree_path_new_from_indices(i, -1);
        gtk_tree_selection_select_path(gtk_tree_view_get_selection(view()), path);
        gtk_tree_path_free(path);
        bp_test::pump();
    }

    // What a column's cell shows for a row: its text, or for a check box whether it is shown.
    std::string cell_text(int column, int i)
    {
        GtkTreeIter iter = row(i);
        gtk_tree_view_column_cell_set_cell_data(gtk_tree_view_get_column(view(), column), model(), &iter, FALSE,
                                                FALSE);
        char* text = nullptr;
        g_object_get(renderer(column), "text", &text, nullptr);
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }
    std::pair<bool, bool> force_box(int i)  // (shown, checked)
    {
        GtkTreeIter iter = row(i);
        gtk_tree_view_column_cell_set_cell_data(gtk_tree_view_get_column(view(), 5), model(), &iter, FALSE, FALSE);
        gboolean visible = FALSE, active = FALSE;
        g_object_get(renderer(5), "visible", &visible, "active", &active, nullptr);
        return {visible != FALSE, active != FALSE};
    }
};

}  // namespace

TEST(BakDefWidget, LinksGoLastOthersFirst)
{
    Page p;
    ASSERT_TRUE(p.add("/srv/A", "/home/A", BP_FILE_OPERATION_TYPE_FOT_Update));
    ASSERT_TRUE(p.add("/srv/B", "/home/B", BP_FILE_OPERATION_TYPE_FOT_OverWrite));
    ASSERT_TRUE(p.add("/srv/C", "/home/C", BP_FILE_OPERATION_TYPE_FOT_Symbolic));
    ASSERT_TRUE(p.add("/srv/D", "/home/D", BP_FILE_OPERATION_TYPE_FOT_Update));
    const std::vector<std::string> order = {"/srv/D", "/srv/B", "/srv/A", "/srv/C"};
    EXPECT_EQ(p.list_froms(), order);
    EXPECT_EQ(p.row_froms(), order);
    EXPECT_EQ(p.boxes.texts(), std::vector<std::string>{kLinkQuestion});
    // count-1 also when the item went to the front
    EXPECT_EQ(p.emitted, (Emitted{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    EXPECT_EQ(p.marks(), "0000");
    EXPECT_EQ(p.cell_text(3, 0), "追加");
    EXPECT_EQ(p.cell_text(3, 1), "覆盖");
    EXPECT_EQ(p.cell_text(3, 3), "软链接");
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(p.view(), 2)), "目标文件(夹)|链接");
    bp_test::screenshot("file-list-order");
}

TEST(BakDefWidget, RefusedItemsLeaveTheListAsItWas)
{
    Page p;
    ASSERT_TRUE(p.add("/srv/A", "/home/A", BP_FILE_OPERATION_TYPE_FOT_Update));
    p.emitted.clear();

    struct Case {
        const char* name;
        const char* from;
        const char* to;
        int op;
        int answer;
        const char* shot;
        const char* text;
    };
    const Case cases[] = {
        {"source equals target", "/etc/x", "/etc/x", BP_FILE_OPERATION_TYPE_FOT_Update, GTK_RESPONSE_CLOSE,
         "same-source-target", "原文件和目标文件相同"},
        {"both empty", "", "", BP_FILE_OPERATION_TYPE_FOT_OverWrite, GTK_RESPONSE_CLOSE, "", "原文件和目标文件相同"},
        {"equal link: refused before the question", "/l", "/l", BP_FILE_OPERATION_TYPE_FOT_Symbolic,
         GTK_RESPONSE_CLOSE, "", "原文件和目标文件相同"},
        {"No to the link question", "/srv/L", "/home/L", BP_FILE_OPERATION_TYPE_FOT_Symbolic, GTK_RESPONSE_NO,
         "link-question", kLinkQuestion},
        {"link question closed", "/srv/L", "/home/L", BP_FILE_OPERATION_TYPE_FOT_Symbolic,
         GTK_RESPONSE_DELETE_EVENT, "", kLinkQuestion},
    };
    size_t boxes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.boxes.answer(c.answer, c.shot);
        BpBakDefItem* it = item(c.from, c.to, c.op);
        EXPECT_FALSE(bp_bak_def_widget_add_item(p.w, it));
        EXPECT_EQ(it->iter, nullptr);
        g_object_unref(it);
        ASSERT_EQ(p.boxes.texts().size(), ++boxes);
        EXPECT_EQ(p.boxes.texts().back(), c.text);
        EXPECT_EQ(p.list_froms(), std::vector<std::string>{"/srv/A"});
        EXPECT_EQ(p.row_froms(), std::vector<std::string>{"/srv/A"});
        EXPECT_TRUE(p.emitted.empty());
    }
}

TEST(BakDefWidget, CheckMarksAndRowClicks)
{
    Page p;
    for (const char* f : {"/a", "/b", "/c", "/d"})
        ASSERT_TRUE(p.add(f, "/t", BP_FILE_OPERATION_TYPE_FOT_Update));  // rows d c b a
    p.emitted.clear();
    BpBakDefItem* none = bp_bak_def_widget_get_select_item(p.w);
    EXPECT_EQ(none, nullptr);

    // Check boxes clicked one after another, each click also selecting its row: all stay marked.
    p.click_box(0, 0, true);
    p.click_box(0, 2, true);
    p.click_box(0, 3, true);
    EXPECT_EQ(p.marks(), "1011");
    EXPECT_EQ(bp_bak_def_widget_get_total_selections(p.w), 3u);
    EXPECT_EQ(p.emitted, (Emitted{{0, 4}, {2, 4}, {3, 4}}));
    BpBakDefItem* selected = bp_bak_def_widget_get_select_item(p.w);
    ASSERT_NE(selected, nullptr);
    EXPECT_STREQ(selected->from, "/a");
    g_object_unref(selected);
    bp_test::screenshot("file-list-three-marked");

    // Unticking a box removes just that mark.
    p.click_box(0, 2, true);
    EXPECT_EQ(p.marks(), "1001");

    // A plain row click leaves that row the only marked one.
    p.emitted.clear();
    p.select(1);
    EXPECT_EQ(p.marks(), "0100");
    EXPECT_EQ(p.emitted, (Emitted{{1, 4}}));

    // A box clicked on the row already selected does not move the selection: the next row
    // click only ends the click, and the marks stay.
    p.click_box(0, 1);
    EXPECT_EQ(p.marks(), "0000");
    p.click_box(0, 1);
    EXPECT_EQ(p.marks(), "0100");
    p.select(3);
    EXPECT_EQ(p.marks(), "0100");
    p.select(2);
    EXPECT_EQ(p.marks(), "0010");
}

TEST(BakDefWidget, MarkingDeletedKeepsTheItemsAndShowsTheMark)
{
    Page p;
    ASSERT_TRUE(p.add("/a", "/t", BP_FILE_OPERATION_TYPE_FOT_Update));
    ASSERT_TRUE(p.add("/b", "/t", BP_FILE_OPERATION_TYPE_FOT_OverWrite));
    ASSERT_TRUE(p.add("/c", "/t", BP_FILE_OPERATION_TYPE_FOT_Symbolic));  // rows b a c
    p.click_box(0, 0, true);
    p.click_box(0, 2, true);
    p.emitted.clear();
    bp_bak_def_widget_mark_del_selected_items(p.w);
    bp_test::pump();
    EXPECT_EQ(p.emitted, (Emitted{{-1, 3}, {-1, 3}}));
    EXPECT_EQ(p.marks(), "000");
    EXPECT_EQ(p.row_froms(), (std::vector<std::string>{"/b", "/a", "/c"}));
    EXPECT_EQ(p.cell_text(3, 0), "覆盖|标记删除");
    EXPECT_EQ(p.cell_text(3, 1), "追加");
    EXPECT_EQ(p.cell_text(3, 2), "软链接|标记删除");
    BpBakDefItem* b = p.nth(0);
    EXPECT_EQ(b->op, 10);
    g_object_unref(b);
    BpBakDefItem* c = p.nth(2);
    EXPECT_EQ(c->op, 12);
    {
        char* line = bp_bak_def_item_lnk_to_string(c);
        EXPECT_STREQ(line, "lnk,file,/c,/t,symbolic|deleted");
        g_free(line);
    }
    g_object_unref(c);
    bp_test::screenshot("file-list-marked-deleted");

    // Marked again: only the mark changes.
    p.click_box(0, 0, true);
    bp_bak_def_widget_mark_del_selected_items(p.w);
    b = p.nth(0);
    EXPECT_EQ(b->op, 10);
    g_object_unref(b);
    EXPECT_TRUE(p.boxes.texts().size() == 1);  // the link question only
}

TEST(BakDefWidget, DeletingRemovesTheMarkedItemsAndTheirRows)
{
    Page p;
    for (const char* f : {"/a", "/b", "/c"})
        ASSERT_TRUE(p.add(f, "/t", BP_FILE_OPERATION_TYPE_FOT_Update));  // rows c b a
    p.click_box(0, 0, true);
    p.click_box(0, 2, true);
    p.emitted.clear();
    bp_bak_def_widget_del_selected_items(p.w);
    bp_test::pump();
    EXPECT_EQ(p.emitted, (Emitted{{-1, 2}, {-1, 1}}));
    EXPECT_EQ(p.list_froms(), std::vector<std::string>{"/b"});
    EXPECT_EQ(p.row_froms(), std::vector<std::string>{"/b"});
    EXPECT_EQ(bp_bak_def_widget_get_total_selections(p.w), 0u);
    // The remaining item is still found by its row.
    p.select(0);
    BpBakDefItem* sel = bp_bak_def_widget_get_select_item(p.w);
    ASSERT_NE(sel, nullptr);
    EXPECT_STREQ(sel->from, "/b");
    g_object_unref(sel);
}

TEST(BakDefWidget, OverwriteBoxOnlyForPlainOverwrite)
{
    Page p;
    ASSERT_TRUE(p.add("/s", "/t", BP_FILE_OPERATION_TYPE_FOT_Symbolic));
    ASSERT_TRUE(p.add("/u", "/t", BP_FILE_OPERATION_TYPE_FOT_Update));
    ASSERT_TRUE(p.add("/od", "/t", 10));
    ASSERT_TRUE(p.add("/o", "/t", BP_FILE_OPERATION_TYPE_FOT_OverWrite));  // rows o od u s
    EXPECT_EQ(p.force_box(0), std::make_pair(true, false));
    EXPECT_FALSE(p.force_box(1).first);
    EXPECT_FALSE(p.force_box(2).first);
    EXPECT_FALSE(p.force_box(3).first);

    p.emitted.clear();
    p.click_box(5, 0);
    EXPECT_EQ(p.force_box(0), std::make_pair(true, true));
    BpBakDefItem* o = p.nth(0);
    EXPECT_TRUE(o->force_overwrite);
    g_object_unref(o);
    EXPECT_TRUE(p.emitted.empty());
    EXPECT_EQ(p.marks(), "0000");
    bp_test::screenshot("file-list-overwrite-box");
}

TEST(BakDefWidget, TimeColumnOnlyWithShowDate)
{
    struct Case {
        const char* env;  // nullptr: unset
        bool shown;
    };
    const Case cases[] = {{nullptr, false}, {"", true}, {"1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "<unset>");
        if (c.env)
            setenv("show_date", c.env, 1);
        else
            unsetenv("show_date");
        Page p;
        ASSERT_TRUE(p.add("/never", "/t", BP_FILE_OPERATION_TYPE_FOT_Update, 0));
        ASSERT_TRUE(p.add("/then", "/t", BP_FILE_OPERATION_TYPE_FOT_OverWrite, 1700000000));
        EXPECT_EQ(gtk_tree_view_column_get_visible(gtk_tree_view_get_column(p.view(), 4)), c.shown);
        EXPECT_EQ(p.cell_text(4, 0), "2023-11-14 22:13:20");  // UTC
        EXPECT_EQ(p.cell_text(4, 1), "");
        if (c.env && !*c.env)
            bp_test::screenshot("file-list-time-column");
    }
    unsetenv("show_date");
}

TEST(BakDefWidget, EditCarriesTheForceFlagAndTimeOver)
{
    struct Case {
        const char* name;
        int old_op;
        gboolean old_force;
        int new_op;
        gboolean row_force;   // FORCE_OVERWRITE of the row afterwards
        gboolean item_force;  // the item's flag afterwards
    };
    const Case cases[] = {
        {"overwrite to overwrite keeps off", 2, FALSE, 2, FALSE, FALSE},
        {"overwrite to overwrite keeps on", 2, TRUE, 2, TRUE, TRUE},
        {"update to overwrite turns on", 1, FALSE, 2, TRUE, TRUE},
        {"link to overwrite turns on", 4, FALSE, 2, TRUE, TRUE},
        {"deleted overwrite to overwrite keeps on, mark cleared", 10, TRUE, 2, TRUE, TRUE},
        {"overwrite to update stores off", 2, TRUE, 1, FALSE, FALSE},
        {"overwrite to link stores off", 2, TRUE, 4, FALSE, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        ASSERT_TRUE(p.add("/first", "/t", BP_FILE_OPERATION_TYPE_FOT_Update));
        BpBakDefItem* old_item = item("/old", "/t", c.old_op, 4242);
        old_item->force_overwrite = c.old_force;
        if (c.old_op & BP_FILE_OPERATION_TYPE_FOT_Symbolic)
            p.boxes.answer(GTK_RESPONSE_YES);
        ASSERT_TRUE(bp_bak_def_widget_add_item(p.w, old_item));
        const int old_row = (c.old_op & BP_FILE_OPERATION_TYPE_FOT_Symbolic) ? 1 : 0;
        p.select(old_row);
        BpBakDefItem* selected = bp_bak_def_widget_get_select_item(p.w);
        ASSERT_EQ(selected, old_item);
        p.emitted.clear();

        if (c.new_op & BP_FILE_OPERATION_TYPE_FOT_Symbolic)
            p.boxes.answer(GTK_RESPONSE_YES);
        BpBakDefItem* new_item = item("/new", "/t2", c.new_op, 0);
        ASSERT_TRUE(bp_bak_def_widget_edit_item(p.w, new_item, selected));
        bp_test::pump();
        EXPECT_EQ(old_item->op, c.new_op);
        EXPECT_STREQ(old_item->from, "/new");
        EXPECT_EQ(old_item->force_overwrite, c.item_force);
        EXPECT_EQ(old_item->last_oper_time, 4242);
        // The row keeps its place, whatever the new operation.
        GtkTreeIter row = p.row(old_row);
        char* from = nullptr;
        gboolean row_force = FALSE, sel = FALSE;
        int op = 0;
        gtk_tree_model_get(p.model(), &row, BP_BAK_DEF_WIDGET_COL_IDX_FROM, &from, BP_BAK_DEF_WIDGET_COL_IDX_UP, &op,
                           BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE, &row_force, BP_BAK_DEF_WIDGET_COL_IDX_SEL,
                           &sel, -1);
        EXPECT_STREQ(from, "/new");
        g_free(from);
        EXPECT_EQ(op, c.new_op);
        EXPECT_EQ(row_force, c.row_force);
        EXPECT_TRUE(sel);
        EXPECT_TRUE(bp_bak_def_item_get_is_selected(old_item));
        EXPECT_EQ(p.emitted, (Emitted{{old_row, 2}}));
        g_object_unref(new_item);
        g_object_unref(selected);
        g_object_unref(old_item);
    }
}

TEST(BakDefWidget, RefusedEditChangesNothing)
{
    Page p;
    ASSERT_TRUE(p.add("/a", "/t", BP_FILE_OPERATION_TYPE_FOT_Update));
    p.select(0);
    BpBakDefItem* selected = bp_bak_def_widget_get_select_item(p.w);
    ASSERT_NE(selected, nullptr);
    p.emitted.clear();
    p.boxes.answer(GTK_RESPONSE_CLOSE);
    BpBakDefItem* same = item("/x", "/x", BP_FILE_OPERATION_TYPE_FOT_OverWrite);
    EXPECT_FALSE(bp_bak_def_widget_edit_item(p.w, same, selected));
    EXPECT_STREQ(selected->from, "/a");
    EXPECT_EQ(selected->op, 1);
    EXPECT_EQ(p.row_froms(), std::vector<std::string>{"/a"});
    EXPECT_TRUE(p.emitted.empty());
    g_object_unref(same);
    g_object_unref(selected);
}

TEST(BakDefWidget, StampingTimesBeforeASave)
{
    Page p;
    ASSERT_TRUE(p.add("/update", "/t", BP_FILE_OPERATION_TYPE_FOT_Update, 5));
    ASSERT_TRUE(p.add("/update-deleted", "/t", 9, 5));
    ASSERT_TRUE(p.add("/forced", "/t", BP_FILE_OPERATION_TYPE_FOT_OverWrite, 5));
    ASSERT_TRUE(p.add("/plain", "/t", BP_FILE_OPERATION_TYPE_FOT_OverWrite, 5));
    ASSERT_TRUE(p.add("/link", "/t", BP_FILE_OPERATION_TYPE_FOT_Symbolic, 5));
    // rows: plain forced update-deleted update link
    p.click_box(5, 1);  // force "/forced"
    const gint64 before = time(nullptr);
    bp_bak_def_widget_update_items_last_oper_time(p.w);
    const gint64 after = time(nullptr);
    const std::vector<std::pair<const char*, bool>> stamped = {
        {"/plain", false}, {"/forced", true}, {"/update-deleted", true}, {"/update", true}, {"/link", false}};
    for (guint i = 0; i < stamped.size(); ++i) {
        BpBakDefItem* it = p.nth(i);
        EXPECT_STREQ(it->from, stamped[i].first);
        if (stamped[i].second) {
            EXPECT_GE(it->last_oper_time, before) << it->from;
            EXPECT_LE(it->last_oper_time, after) << it->from;
        } else {
            EXPECT_EQ(it->last_oper_time, 5) << it->from;
        }
        g_object_unref(it);
    }
}

TEST(BakDefWidget, BootScriptPageAndAbsentArguments)
{
    Page p(TRUE);
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(p.view(), 2)), "目标文件(夹)");
    const char* titles[] = {"选择", "原文件(夹)", "目标文件(夹)", "操作", "上次更新时间", "是否覆盖"};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(p.view(), i)), titles[i]);
    EXPECT_FALSE(bp_bak_def_widget_add_item(p.w, nullptr));
    EXPECT_FALSE(bp_bak_def_widget_add_item(nullptr, nullptr));
    EXPECT_EQ(bp_bak_def_widget_get_select_item(nullptr), nullptr);
    EXPECT_TRUE(p.row_froms().empty());
}
