#include "stayconf.h"

GtkWindow* main_s_main_window = nullptr;

void main_set_main_window(GtkWindow* window)
{
    if (window)
        g_object_ref(window);
    if (main_s_main_window)
        g_object_unref(main_s_main_window);
    main_s_main_window = window;
}

GtkWindow* main_get_main_window(void)
{
    return main_s_main_window ? GTK_WINDOW(g_object_ref(main_s_main_window)) : nullptr;
}

int main_alter(const char* text, GtkButtonsType buttons)
{
    // While the profile is loaded at start no window is registered yet: refusals found then
    // are not shown, and questions count as answered Yes.
    GtkWindow* parent = main_get_main_window();
    if (!parent)
        return GTK_RESPONSE_YES;
    // The text goes in as an argument of "%s": paths and messages with "%" in them are shown
    // as they are.
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, buttons, "%s",
                                            text ? text : "");
    const int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    g_object_unref(parent);
    return response;
}
