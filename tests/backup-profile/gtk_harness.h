// Drives the editor's widgets in-process under a private Xvfb, as a user would: clicks through
// the toolkit, message boxes answered from the main loop while they run, screenshots of the
// states worth looking at saved beside the test log.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sandbox.h"
#include "stayconf.h"
#include "xvfb.h"

// Fontconfig keeps its font cache to the end of the process on purpose, and the toolkit's file
// chooser, saving its settings as it is hidden, drops the name of their file; the leak checker
// is told so, and still reports what the editor's own code leaks. (One test source per program
// includes this header.)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:gtk_widget_hide\n";
}
// The toolkit's libraries have no frame pointers: only the full unwinder sees the frames the
// suppressions name.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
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
        // The toolkit keeps files under the home directory (the file chooser's recent list):
        // a home of the test's own, never the machine's.
        home_ = std::make_unique<pelor_test::Temp_dir>("bp-home");
        setenv("HOME", home_->path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        xvfb() = new pelor_test::Xvfb("1024x768x24");
        setenv("DISPLAY", xvfb()->display().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << xvfb()->display();
    }
    void TearDown() override
    {
        delete xvfb();
        xvfb() = nullptr;
        home_.reset();
    }

private:
    std::unique_ptr<pelor_test::Temp_dir> home_;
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

// Acts on the windows that come up while it lives, one step at a time in order: each step
// waits for a mapped top-level window its matcher accepts, lets it draw for one tick, then
// acts on it (typing, a click, a response). Message boxes met by a step that is not for them
// are answered Close or No, so a refusal never hangs a test; every box's text is recorded.
class Ui_script {
public:
    using Match = std::function<bool(GtkWindow*)>;
    using Act = std::function<void(GtkWindow*)>;

    Ui_script() { source_ = g_timeout_add(10, tick, this); }
    ~Ui_script() { g_source_remove(source_); }
    Ui_script(const Ui_script&) = delete;
    Ui_script& operator=(const Ui_script&) = delete;

    // The next message box gets `response`; screenshot `shot` first when given.
    Ui_script& box(int response, const std::string& shot = "")
    {
        steps_.push_back({is_box, [response, shot](GtkWindow* w) {
                              if (!shot.empty())
                                  screenshot(shot);
                              gtk_dialog_response(GTK_DIALOG(w), response);
                          }});
        return *this;
    }
    // The next time `window` is mapped, run `act` on it.
    Ui_script& on(gpointer window, Act act)
    {
        steps_.push_back({[window](GtkWindow* w) { return static_cast<gpointer>(w) == window; }, std::move(act)});
        return *this;
    }
    Ui_script& on(Match match, Act act)
    {
        steps_.push_back({std::move(match), std::move(act)});
        return *this;
    }
    // Steps not yet taken.
    size_t pending() const { return steps_.size(); }
    const std::vector<std::string>& texts() const { return texts_; }

    static bool is_box(GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }

private:
    struct Step {
        Match match;
        Act act;
    };

    static gboolean tick(gpointer data)
    {
        Ui_script* self = static_cast<Ui_script*>(data);
        GList* tops = gtk_window_list_toplevels();
        GtkWindow* target = nullptr;
        bool stray_box = false;
        for (GList* l = tops; l && !target; l = l->next) {
            GtkWindow* w = GTK_WINDOW(l->data);
            if (!gtk_widget_get_mapped(GTK_WIDGET(w)))
                continue;
            if (!self->steps_.empty() && self->steps_.front().match(w))
                target = w;
            else if (is_box(w)) {
                target = w;
                stray_box = true;
            }
        }
        g_list_free(tops);
        if (!target)
            return TRUE;
        // Seen mapped once: one more tick lets it draw before anything is done to it.
        if (self->seen_ != target) {
            self->seen_ = target;
            return TRUE;
        }
        self->seen_ = nullptr;
        if (is_box(target)) {
            char* text = nullptr;
            g_object_get(target, "text", &text, nullptr);
            self->texts_.push_back(text ? text : "");
            g_free(text);
        }
        if (stray_box) {
            GList* children =
                gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(target))));
            const guint n = g_list_length(children);
            g_list_free(children);
            gtk_dialog_response(GTK_DIALOG(target), n == 2 ? GTK_RESPONSE_NO : GTK_RESPONSE_CLOSE);
            return TRUE;
        }
        Step step = std::move(self->steps_.front());
        self->steps_.pop_front();
        step.act(target);
        return TRUE;
    }

    guint source_ = 0;
    std::deque<Step> steps_;
    std::vector<std::string> texts_;
    GtkWindow* seen_ = nullptr;
};

// The first toggle or check button under `root` whose label is `label`, or NULL.
inline GtkToggleButton* find_toggle(GtkWidget* root, const char* label)
{
    if (GTK_IS_TOGGLE_BUTTON(root)) {
        const char* l = gtk_button_get_label(GTK_BUTTON(root));
        if (l && std::string(l) == label)
            return GTK_TOGGLE_BUTTON(root);
    }
    if (!GTK_IS_CONTAINER(root))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    GtkToggleButton* found = nullptr;
    for (GList* l = children; l && !found; l = l->next)
        found = find_toggle(GTK_WIDGET(l->data), label);
    g_list_free(children);
    return found;
}

// The first widget of `type` under `root` (itself included), or NULL.
inline GtkWidget* find_widget(GtkWidget* root, GType type)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type))
        return root;
    if (!GTK_IS_CONTAINER(root))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    GtkWidget* found = nullptr;
    for (GList* l = children; l && !found; l = l->next)
        found = find_widget(GTK_WIDGET(l->data), type);
    g_list_free(children);
    return found;
}

// The texts of the labels under `root` that are shown.
inline std::vector<std::string> shown_labels(GtkWidget* root)
{
    std::vector<std::string> out;
    if (!gtk_widget_get_visible(root))
        return out;
    if (GTK_IS_LABEL(root))
        out.push_back(gtk_label_get_text(GTK_LABEL(root)));
    if (GTK_IS_CONTAINER(root)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(root));
        for (GList* l = children; l; l = l->next) {
            std::vector<std::string> sub = shown_labels(GTK_WIDGET(l->data));
            out.insert(out.end(), sub.begin(), sub.end());
        }
        g_list_free(children);
    }
    return out;
}

// Whether `widget` and all its parents are shown.
inline bool shown(GtkWidget* widget)
{
    for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w))
        if (!gtk_widget_get_visible(w))
            return false;
    return true;
}

}  // namespace bp_test
