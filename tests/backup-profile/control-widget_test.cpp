// The button bar and the main window's message box under Xvfb, clicked through the toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control-widget.h"
#include "gtk_harness.h"

namespace {

// Registered while static objects are set up, before any test runs. GoogleTest takes ownership of
// the environment, so it is never deleted here.
testing::Environment* const gtk_env = testing::AddGlobalTestEnvironment(new bp_test::Gtk_environment);

// Finds a button by its exact label, null if there is none. The child list belongs to the caller
// and is freed, but the widgets in it do not, so the result is borrowed and must not be released.
GtkButton* button(BpControlWidget* bar, const std::string& label)
{
    GtkButton* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* l = children; l; l = l->next)
        if (GTK_IS_BUTTON(l->data) && label == gtk_button_get_label(GTK_BUTTON(l->data)))
            found = GTK_BUTTON(l->data);
    g_list_free(children);
    return found;
}

// Has the signature of the signal's handler; data must point to the vector<int> given when
// connecting.
void record(BpControlWidget*, BpControlWidgetBtnType type, gpointer data)
{
    static_cast<std::vector<int>*>(data)->push_back(type);
}

// The order of the members matters: window is built from bar, so bar has to be declared first.
struct Bar {
    BpControlWidget* bar = bp_control_widget_new();
    bp_test::Main_window window{GTK_WIDGET(bar), 640, 60};
    std::vector<int> emitted;
    Bar() { g_signal_connect(bar, "sig-btn-clicked", G_CALLBACK(record), &emitted); }

    // ASSERT_NE leaves only this function and not the calling test. The pump lets pending events
    // run, so their effects are visible to the checks that follow.
    void click(const std::string& label)
    {
        GtkButton* b = button(bar, label);
        ASSERT_NE(b, nullptr) << label;
        gtk_button_clicked(b);
        bp_test::pump();
    }
    // Which page buttons are pressed, as "LRS" letters.
    std::string pressed()
    {
        std::string s;
        const char* labels[] = {"下发文件", "路由设置", "开机脚本"};
        // The letters come in bar order, so "LR" would mean two pages pressed at once and an empty
        // string none.
        for (int i = 0; i < 3; ++i)
            if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button(bar, labels[i]))))
                s += "LRS"[i];
        return s;
    }
};

}  // namespace

TEST(ControlWidget, PageButtonsWorkAsARadioGroupAndAnnounceEachPageOnce)
{
    Bar b;
    // The first page is pressed from the start although nothing has been emitted for it; the first
    // click below makes up for that.
    EXPECT_EQ(b.pressed(), "L");
    bp_test::screenshot("button-bar-start");

    struct Step {
        const char* click;
        const char* pressed;
        std::vector<int> emitted;  // everything emitted so far
    };
    // In the lists 0 is the first page, 1 the routes and 2 the boot scripts. A repeated click
    // leaves the list as it was, and going back to the first page emits 0 again.
    const Step steps[] = {
        {"下发文件", "L", {BP_CONTROL_WIDGET_BTN_TYPE_Link}},  // the first click announces the first page
        {"下发文件", "L", {BP_CONTROL_WIDGET_BTN_TYPE_Link}},  // pressed again: stays pressed, nothing
        {"路由设置", "R", {0, 1}},
        {"路由设置", "R", {0, 1}},
        {"开机脚本", "S", {0, 1, 2}},
        {"下发文件", "L", {0, 1, 2, 0}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.click);
        b.click(s.click);
        EXPECT_EQ(b.pressed(), s.pressed);
        EXPECT_EQ(b.emitted, s.emitted);
    }
    b.click("路由设置");
    bp_test::screenshot("button-bar-route");
}

TEST(ControlWidget, ActionButtonsEmitOnEveryClickAndLeaveThePageAlone)
{
    Bar b;
    // Clicking the same button twice must give two signals, unlike the page buttons. The leading
    // blank, minus and plus are part of the labels.
    for (const char* label : {" 编辑", " 编辑", "-删除", "+新增", "+新增"})
        b.click(label);
    EXPECT_EQ(b.emitted, (std::vector<int>{BP_CONTROL_WIDGET_BTN_TYPE_Edt, BP_CONTROL_WIDGET_BTN_TYPE_Edt,
                                           BP_CONTROL_WIDGET_BTN_TYPE_Del, BP_CONTROL_WIDGET_BTN_TYPE_Add,
                                           BP_CONTROL_WIDGET_BTN_TYPE_Add}));
    EXPECT_EQ(b.pressed(), "L");
}

TEST(ControlWidget, ButtonsReadLeftToRight)
{
    Bar b;
    // Pairs sort by their first member, here the x position on screen; the order of the
    // container's child list need not match it.
    std::vector<std::pair<int, std::string>> placed;
    GList* children = gtk_container_get_children(GTK_CONTAINER(b.bar));
    for (GList* l = children; l; l = l->next) {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(l->data), &a);
        placed.emplace_back(a.x, gtk_button_get_label(GTK_BUTTON(l->data)));
    }
    g_list_free(children);
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> order;
    for (const auto& p : placed)
        order.push_back(p.second);
    EXPECT_EQ(order, (std::vector<std::string>{"下发文件", "路由设置", "开机脚本", " 编辑", "-删除", "+新增"}));
    // The free space lies between the page buttons and the action buttons.
    GtkAllocation shell, edit;
    gtk_widget_get_allocation(GTK_WIDGET(button(b.bar, "开机脚本")), &shell);
    gtk_widget_get_allocation(GTK_WIDGET(button(b.bar, " 编辑")), &edit);
    // From the right edge of the last page button to the left edge of the first action button.
    EXPECT_GT(edit.x - (shell.x + shell.width), 100);
}

TEST(MainWindowRegistry, MessageBoxBeforeRegistrationShowsNothingAndAnswersYes)
{
    bp_test::Box_answerer boxes;
    // The test needs a state without a registered window; with one, main_alter would open a real
    // box.
    ASSERT_EQ(main_get_main_window(), nullptr);
    EXPECT_EQ(main_alter("不会显示", GTK_BUTTONS_YES_NO), GTK_RESPONSE_YES);
    // -8 is GTK_RESPONSE_YES, so the answer is yes even when the box would have offered only a
    // Close button.
    EXPECT_EQ(main_alter("不会显示", GTK_BUTTONS_CLOSE), -8);
    bp_test::pump();
    EXPECT_TRUE(boxes.texts().empty());
}

TEST(MainWindowRegistry, MessageBoxShowsItsTextLiterallyAndReturnsTheAnswer)
{
    GtkWidget* label = gtk_label_new("main window");
    bp_test::Main_window window(label, 500, 300);
    GtkWindow* registered = main_get_main_window();
    EXPECT_EQ(registered, window.window());
    // The getter returns a reference that the caller has to drop.
    g_object_unref(registered);

    bp_test::Box_answerer boxes;
    // Used as a format string, this text would read arguments that were never passed and turn %%
    // into a single %.
    const char* text = "100% done: %s %d %% /data/%n";
    // The answer is queued first, because main_alter does not return until its box has been
    // answered.
    boxes.answer(GTK_RESPONSE_CLOSE, "message-box-percent");
    EXPECT_EQ(main_alter(text, GTK_BUTTONS_CLOSE), GTK_RESPONSE_CLOSE);
    boxes.answer(GTK_RESPONSE_NO);
    EXPECT_EQ(main_alter("是否继续", GTK_BUTTONS_YES_NO), GTK_RESPONSE_NO);
    boxes.answer(GTK_RESPONSE_YES);
    EXPECT_EQ(main_alter("是否继续", GTK_BUTTONS_YES_NO), GTK_RESPONSE_YES);
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{text, "是否继续", "是否继续"}));
}
