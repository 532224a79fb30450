// The route page under Xvfb: routes validated, appended, edited, marked and removed through
// the widget's operations and its check boxes, refusals shown in real message boxes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk_harness.h"
#include "rut-def-widget.h"

namespace {

// The environment is registered while globals are initialised, ahead of the test run, so the
// display and toolkit are up before a Page creates its first widget. googletest takes ownership of
// the object and deletes it.
testing::Environment* const gtk_env = testing::AddGlobalTestEnvironment(new bp_test::Gtk_environment);

// Fields stand in the argument order of bp_rut_def_item_new. The pointers are borrowed from string
// literals, so a Route frees nothing.
struct Route {
    const char *name, *addr, *mask, *gw, *jup, *nic;
};

// Member order matters: the widget must exist before the window that shows it, and ui goes first
// on destruction, which stops its timer before the window is torn down. Destroying the window also
// destroys the widget inside it, so w needs no cleanup here.
struct Page {
    BpRutDefWidget* w = bp_rut_def_widget_new();
    bp_test::Main_window window{GTK_WIDGET(w)};
    bp_test::Ui_script ui;

    GtkTreeView* view()
    {
        // Depends on the packing order of the route widget: its second child must be the scrolled
        // window holding the list. Freeing the GList leaves the widgets alone.
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        GtkWidget* scrolled = GTK_WIDGET(g_list_nth_data(children, 1));
        g_list_free(children);
        return GTK_TREE_VIEW(gtk_bin_get_child(GTK_BIN(scrolled)));
    }
    GtkTreeModel* model() { return gtk_tree_view_get_model(view()); }
    // Found by its exact label text; a changed label gives NULL, which the caller has to check.
    GtkToggleButton* del_def_box() { return bp_test::find_toggle(GTK_WIDGET(w), "删除默认路由"); }

    bool add(const Route& r)
    {
        BpRutDefItem* item = bp_rut_def_item_new(r.name, r.addr, r.mask, r.gw, r.jup, r.nic);
        const bool added = bp_rut_def_widget_add_item(w, item);
        // The test drops its own reference whether the route was accepted or refused; from here on
        // routes are reached through the list.
        g_object_unref(item);
        bp_test::pump();
        return added;
    }

    // Counts from 0. The caller owns a reference to the returned route and must unref it, while
    // the list's reference is released here.
    BpRutDefItem* nth(guint i)
    {
        BpRutDefItemList* list = bp_rut_def_widget_get_items(w);
        BpRutDefItem* r = bp_rut_def_item_list_nth_data(list, i);
        g_object_unref(list);
        return r;
    }

    // Each row as "name addr mask gw jup nic", top to bottom, checked against the list's route.
    std::vector<std::string> rows()
    {
        std::vector<std::string> out;
        GtkTreeIter iter;
        guint i = 0;
        // The counter advances with the iterator, so row i of the view is compared with route i of
        // the list.
        for (gboolean ok = gtk_tree_model_get_iter_first(model(), &iter); ok;
             ok = gtk_tree_model_iter_next(model(), &iter), ++i) {
            std::string row;
            // Walks the columns by number, so name to nic must stay consecutive string columns.
            // Empty values still get their separator: a route without hop count and interface ends
            // in two spaces.
            for (int col = BP_RUT_DEF_WIDGET_COL_IDX_NAME; col <= BP_RUT_DEF_WIDGET_COL_IDX_NIC; ++col) {
                char* v = nullptr;
                // The model hands back a newly allocated copy of the string, hence the g_free for
                // each cell.
                gtk_tree_model_get(model(), &iter, col, &v, -1);
                row += std::string(col == BP_RUT_DEF_WIDGET_COL_IDX_NAME ? "" : " ") + (v ? v : "");
                g_free(v);
            }
            BpRutDefItem* r = nth(i);
            // ASSERT_TRUE can't be used in a function that returns a value, so a missing route is
            // recorded here and the if below keeps it from being dereferenced.
            EXPECT_TRUE(r) << "row " << i << " has no route";
            if (r) {
                EXPECT_EQ(row, std::string(r->name) + " " + r->addr + " " + r->mask + " " + r->gw + " " + r->jup +
                                   " " + r->nic);
                g_object_unref(r);
            }
            out.push_back(row);
        }
        return out;
    }

    // Clicks a row's "选择" box as the renderer reports it.
    void click_mark(int row)
    {
        // Takes the first renderer of column 0 to be the check box. Its "toggled" signal carries
        // the row as a path string, so row 2 is sent as "2" and no pointer position is needed.
        GtkTreeViewColumn* col = gtk_tree_view_get_column(view(), 0);
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(col));
        const std::string path = std::to_string(row);
        g_signal_emit_by_name(cells->data, "toggled", path.c_str());
        g_list_free(cells);
        bp_test::pump();
    }
};

const Route r1{"r1", "10.0.0.0", "255.0.0.0", "10.0.0.1", "1", "eth0"};

TEST(RutDefWidget, ValidationRefusesARepeatedNameOrTheSameNetworkMaskAndGateway)
{
    // The first candidate shares only the name with r1. The next two share network, mask and
    // gateway, and the third shows that another hop count (5) and interface (wlan0) don't make a
    // route different. Changing just the gateway or just the mask is enough to be accepted.
    struct Case {
        Route candidate;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {{"r1", "192.168.0.0", "255.255.0.0", "192.168.0.1", "", ""}, "路由名称已经存在"},
        {{"r2", "10.0.0.0", "255.0.0.0", "10.0.0.1", "1", "eth0"}, "路由主要内容和已有路由[r1]相同"},
        {{"r2", "10.0.0.0", "255.0.0.0", "10.0.0.1", "5", "wlan0"}, "路由主要内容和已有路由[r1]相同"},
        {{"r2", "10.0.0.0", "255.0.0.0", "10.0.0.254", "1", "eth0"}, nullptr},
        {{"r2", "10.0.0.0", "255.255.0.0", "10.0.0.1", "1", "eth0"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.candidate.name) + " " + c.candidate.gw + " " + c.candidate.jup);
        // A fresh page for each case, so a candidate is only ever compared with r1.
        Page page;
        ASSERT_TRUE(page.add(r1));
        // Queued before the add, because the box is answered while it is up. The hop count keeps
        // the screenshot names apart: "rut-refused-", "rut-refused-1" and "rut-refused-5".
        if (c.refusal)
            page.ui.box(GTK_RESPONSE_CLOSE, std::string("rut-refused-") + c.candidate.jup);
        EXPECT_EQ(page.add(c.candidate), c.refusal == nullptr);
        if (c.refusal) {
            // Must stop the test on a mismatch, since the next line indexes the first text.
            ASSERT_EQ(page.ui.texts().size(), 1u);
            EXPECT_EQ(page.ui.texts()[0], c.refusal);
            EXPECT_EQ(page.rows().size(), 1u);
        } else {
            EXPECT_TRUE(page.ui.texts().empty());
            EXPECT_EQ(page.rows().size(), 2u);
        }
    }
}

TEST(RutDefWidget, NewRoutesGoToTheEndAndAnEditKeepsItsRow)
{
    Page page;
    ASSERT_TRUE(page.add(r1));
    ASSERT_TRUE(page.add({"r2", "10.1.0.0", "255.255.0.0", "10.1.0.1", "", ""}));
    ASSERT_TRUE(page.add({"r3", "10.2.0.0", "255.255.0.0", "10.2.0.1", "3", "wlan0"}));
    EXPECT_EQ(page.rows(), (std::vector<std::string>{"r1 10.0.0.0 255.0.0.0 10.0.0.1 1 eth0",
                                                     "r2 10.1.0.0 255.255.0.0 10.1.0.1  ",
                                                     "r3 10.2.0.0 255.255.0.0 10.2.0.1 3 wlan0"}));

    // The same name, another gateway: the route itself is not a conflict.
    BpRutDefItem* old_r2 = page.nth(1);
    BpRutDefItem* edited = bp_rut_def_item_new("r2", "10.1.0.0", "255.255.0.0", "10.1.0.9", "2", "eth0");
    // Passing the old route tells the widget which entry is being replaced, so its unchanged name
    // r2 isn't taken for a duplicate.
    EXPECT_TRUE(bp_rut_def_widget_edit_item(page.w, edited, old_r2));
    g_object_unref(edited);
    EXPECT_EQ(page.rows()[1], "r2 10.1.0.0 255.255.0.0 10.1.0.9 2 eth0");
    EXPECT_STREQ(old_r2->gw, "10.1.0.9");  // the list's own route, changed in place

    // Renamed to another route's name: refused, nothing changed.
    page.ui.box(GTK_RESPONSE_CLOSE);
    BpRutDefItem* clash = bp_rut_def_item_new("r3", "10.1.0.0", "255.255.0.0", "10.1.0.9", "2", "eth0");
    EXPECT_FALSE(bp_rut_def_widget_edit_item(page.w, clash, old_r2));
    g_object_unref(clash);
    bp_test::pump();
    EXPECT_EQ(page.ui.texts(), std::vector<std::string>{"路由名称已经存在"});
    EXPECT_EQ(page.rows()[1], "r2 10.1.0.0 255.255.0.0 10.1.0.9 2 eth0");
    // The reference is held until now because both edits identify their route by this pointer.
    g_object_unref(old_r2);
}

TEST(RutDefWidget, MarkedRoutesAreRemovedAndARowClickPicksTheRouteToEdit)
{
    Page page;
    ASSERT_TRUE(page.add(r1));
    ASSERT_TRUE(page.add({"r2", "10.1.0.0", "255.255.0.0", "10.1.0.1", "", ""}));
    ASSERT_TRUE(page.add({"r3", "10.2.0.0", "255.255.0.0", "10.2.0.1", "", ""}));
    EXPECT_EQ(bp_rut_def_widget_get_select_item(page.w), nullptr);

    // Selecting a row marks it alone and makes it the route to edit.
    GtkTreePath* path = gtk_tree_path_new_from_string("1");
    // Path "1" is the second row, r2. Moving the cursor there selects the row without a mouse
    // event.
    gtk_tree_view_set_cursor(page.view(), path, nullptr, FALSE);
    gtk_tree_path_free(path);
    bp_test::pump();
    BpRutDefItem* picked = bp_rut_def_widget_get_select_item(page.w);
    ASSERT_TRUE(picked);
    EXPECT_STREQ(picked->name, "r2");
    g_object_unref(picked);
    EXPECT_EQ(bp_rut_def_widget_get_total_selections(page.w), 1u);

    // Adds r3's mark to the one r2 got from being selected, so two routes are deleted and only r1
    // is left.
    page.click_mark(2);
    EXPECT_EQ(bp_rut_def_widget_get_total_selections(page.w), 2u);
    bp_test::screenshot("rut-page-marked");
    bp_rut_def_widget_del_selected_items(page.w);
    bp_test::pump();
    EXPECT_EQ(page.rows(), std::vector<std::string>{"r1 10.0.0.0 255.0.0.0 10.0.0.1 1 eth0"});
    EXPECT_EQ(bp_rut_def_widget_get_total_selections(page.w), 0u);
}

TEST(RutDefWidget, DeleteDefaultRouteBoxAndFlagAgree)
{
    Page page;
    GtkToggleButton* box = page.del_def_box();
    ASSERT_TRUE(box);
    // A new list deletes the default route, and the box says so.
    EXPECT_TRUE(gtk_toggle_button_get_active(box));
    EXPECT_TRUE(bp_rut_def_widget_get_del_def_cb_active(page.w));

    bp_rut_def_widget_set_del_def_cb_active(page.w, FALSE);
    EXPECT_FALSE(gtk_toggle_button_get_active(box));
    EXPECT_FALSE(bp_rut_def_widget_get_del_def_cb_active(page.w));

    // A click by the user is what the next save writes.
    gtk_button_clicked(GTK_BUTTON(box));
    bp_test::pump();
    EXPECT_TRUE(gtk_toggle_button_get_active(box));
    // Fetched once and read after both clicks: the second string changes to "no" without asking
    // for the list again, so the box writes to this same list object.
    BpRutDefItemList* list = bp_rut_def_widget_get_items(page.w);
    char* line = bp_rut_def_item_list_del_def_rut_to_string(list);
    EXPECT_STREQ(line, "rut,del,yes");
    g_free(line);
    // The clicked signal runs its handlers before the call returns, so the flag can be read
    // straight away without pumping events.
    gtk_button_clicked(GTK_BUTTON(box));
    line = bp_rut_def_item_list_del_def_rut_to_string(list);
    EXPECT_STREQ(line, "rut,del,no");
    g_free(line);
    g_object_unref(list);
}

}  // namespace
