// Drives the editor's widgets in-process under a private Xvfb, as a user would: clicks through
// the toolkit, message boxes answered from the main loop while they run, screenshots of the
// states worth looking at saved beside the test log.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "stayconf.h"
#include "xvfb.h"

// Fontconfig keeps its font cache to the end of the process on purpose; the leak checker is
// told so, and still reports what the editor's own code leaks. (One test source per program
// includes this header.)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace bp_test {

inline pelor_test::Xvfb*& xvfb()
{
    static pelor_test::Xvfb* x = nullptr;
    return x;
}

// Starts the display and the toolkit once for the whole test program.
class Gtk_environment : public testing::Environment {
public:
    void SetUp() override
    {
        xvfb() = new pelor_test::Xvfb("1024x768x24");
        setenv("DISPLAY", xvfb()->display().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << xvfb()->display();
    }
    void TearDown() override
    {
        delete xvfb();
        xvfb() = nullptr;
    }
};

// Lets the toolkit handle everything pending (layout, drawing).
inline void pump()
{
    for (int round = 0; round < 3; ++round) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        gdk_window_process_all_updates();
        gdk_flush();
    }
}

inline std::string screenshot_dir()
{
    const std::string dir = std::string(PELOR_TEST_BINARY_DIR) + "/Testing/Temporary/backup-profile-screens";
    g_mkdir_with_parents(dir.c_str(), 0755);
    return dir;
}

inline void screenshot(const std::string& name)
{
    pump();
    const std::string path = screenshot_dir() + "/" + name + ".png";
    EXPECT_TRUE(xvfb()->screenshot(path)) << path;
}

// Answers the message boxes that come up while it lives, in order, with the queued responses
// (Close or No once the queue is empty), recording each box's text. A box can be given a
// screenshot name: taken once the box is on screen.
class Box_answerer {
public:
    Box_answerer() { source_ = g_timeout_add(10, tick, this); }
    ~Box_answerer() { g_source_remove(source_); }
    Box_answerer(const Box_answerer&) = delete;
    Box_answerer& operator=(const Box_answerer&) = delete;

    void answer(int response, const std::string& shot = "")
    {
        answers_.push_back({response, shot});
    }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    struct Answer {
        int response;
        std::string shot;
    };

    static gboolean tick(gpointer data)
    {
        Box_answerer* self = static_cast<Box_answerer*>(data);
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                continue;
            GtkDialog* box = GTK_DIALOG(l->data);
            // Seen mapped once: one more tick lets it draw before it is photographed.
            if (self->seen_ != box) {
                self->seen_ = box;
                break;
            }
            char* text = nullptr;
            g_object_get(box, "text", &text, nullptr);
            self->texts_.push_back(text ? text : "");
            g_free(text);
            Answer a{-1, ""};
            if (!self->answers_.empty()) {
                a = self->answers_.front();
                self->answers_.pop_front();
            }
            if (!a.shot.empty())
                screenshot(a.shot);
            self->seen_ = nullptr;
            gtk_dialog_response(box, a.response != -1 ? a.response : default_response(box));
            break;
        }
        g_list_free(tops);
        return TRUE;
    }

    // No for a question, Close for a notice.
    static int default_response(GtkDialog* box)
    {
        // "buttons" cannot be read back: the action area tells Yes/No from Close.
        GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(box)));
        const guint n = g_list_length(children);
        g_list_free(children);
        return n == 2 ? GTK_RESPONSE_NO : GTK_RESPONSE_CLOSE;
    }

    guint source_ = 0;
    std::deque<Answer> answers_;
    std::vector<std::string> texts_;
    GtkDialog* seen_ = nullptr;
};

// A shown top-level window registered as the editor's main window while it lives.
class Main_window {
public:
    explicit Main_window(GtkWidget* content, int width = 760, int height = 300)
    {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window_, width, height);
        gtk_window_move(window_, 20, 20);
        gtk_container_add(GTK_CONTAINER(window_), content);
        gtk_widget_show_all(GTK_WIDGET(window_));
        main_set_main_window(window_);
        pump();
    }
    ~Main_window()
    {
        main_set_main_window(nullptr);
        gtk_widget_destroy(GTK_WIDGET(window_));
        pump();
    }
    Main_window(const Main_window&) = delete;
    Main_window& operator=(const Main_window&) = delete;
    GtkWindow* window() const { return window_; }

private:
    GtkWindow* window_;
};

}  // namespace bp_test
