#include "stayconf.h"

#include <cstdio>
#include <initializer_list>

#include "marun-icon.h"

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

// ---- Main ----

char* main_s_exe_path = nullptr;

G_DEFINE_TYPE_WITH_PRIVATE(Main, main, G_TYPE_OBJECT)

static void on_destroy(GtkWidget*, gpointer)
{
    gtk_main_quit();
}

static void main_dispose(GObject* obj)
{
    Main* self = MAIN(obj);
    MainPrivate* p = self->priv;
    for (GtkWidget*& page : p->pages)
        g_clear_object(&page);
    for (BpDefDlg** dlg : {&p->link_dlg, &p->shell_dlg}) {
        if (*dlg) {
            gtk_widget_destroy(GTK_WIDGET(*dlg));
            g_clear_object(dlg);
        }
    }
    if (p->route_dlg) {
        gtk_widget_destroy(GTK_WIDGET(p->route_dlg));
        g_clear_object(&p->route_dlg);
    }
    g_clear_object(&p->control);
    g_clear_object(&p->link_widget);
    g_clear_object(&p->route_widget);
    g_clear_object(&p->shell_widget);
    g_clear_object(&p->stack_box);
    g_clear_object(&p->main_box);
    g_clear_object(&p->ribbon_image);
    g_clear_object(&p->banner_box);
    g_clear_object(&p->icon_pixbuf);
    g_clear_object(&p->ribbon_pixbuf);
    if (self->window) {
        // Released after the main loop: its handlers have nothing more to do.
        g_signal_handlers_disconnect_matched(self->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self);
        g_signal_handlers_disconnect_by_func(self->window, reinterpret_cast<gpointer>(on_destroy), nullptr);
        gtk_widget_destroy(GTK_WIDGET(self->window));
        g_clear_object(&self->window);
    }
    G_OBJECT_CLASS(main_parent_class)->dispose(obj);
}

static void main_class_init(MainClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = main_dispose;
}

static void main_init(Main* self)
{
    self->priv = static_cast<MainPrivate*>(main_get_instance_private(self));
}

template <typename T>
static T* own(GtkWidget* w)
{
    return reinterpret_cast<T*>(g_object_ref_sink(w));
}

static void on_btn_clicked(Main* self, BpControlWidgetBtnType type, BpControlWidget*)
{
    main_on_btns_clicked(self, type);
}

static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    Main* self = MAIN(data);
    bp_bak_def_widget_update_items_last_oper_time(self->priv->link_widget);
    main_save(self);
    return FALSE;
}

void main_init_dlgs(Main* self)
{
    g_return_if_fail(self != NULL);
    MainPrivate* p = self->priv;
    p->link_dlg = BP_DEF_DLG(g_object_ref_sink(bp_def_dlg_new(FALSE, nullptr, self->window)));
    p->shell_dlg = BP_DEF_DLG(g_object_ref_sink(bp_def_dlg_new(TRUE, nullptr, self->window)));
    p->route_dlg = BP_RUT_DLG(g_object_ref_sink(bp_rut_dlg_new(nullptr, self->window)));
}

Main* main_new(void)
{
    Main* self = MAIN(g_object_new(TYPE_MAIN, nullptr));
    MainPrivate* p = self->priv;
    p->cur_page = -1;
    p->icon_pixbuf = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(BP_s_marun_xpm));
    gtk_window_set_default_icon(p->icon_pixbuf);

    self->window = own<GtkWindow>(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_position(self->window, GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(GTK_WIDGET(self->window), 400, 300);
    gtk_window_set_default_size(self->window, 600, 450);

    p->banner_box = own<GtkHBox>(gtk_hbox_new(FALSE, 3));
    p->ribbon_pixbuf = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(BP_s_marun_ribbon_xpm));
    p->ribbon_image = own<GtkImage>(gtk_image_new_from_pixbuf(p->ribbon_pixbuf));
    gtk_box_pack_start(GTK_BOX(p->banner_box), GTK_WIDGET(p->ribbon_image), FALSE, FALSE, 5);

    p->control = BP_CONTROL_WIDGET(g_object_ref_sink(bp_control_widget_new()));
    g_signal_connect_object(p->control, "sig-btn-clicked", G_CALLBACK(on_btn_clicked), self, G_CONNECT_SWAPPED);

    p->main_box = own<GtkVBox>(gtk_vbox_new(FALSE, 3));
    gtk_container_set_border_width(GTK_CONTAINER(p->main_box), 4);
    p->stack_box = own<GtkHBox>(gtk_hbox_new(FALSE, 0));

    p->link_widget = BP_BAK_DEF_WIDGET(g_object_ref_sink(bp_bak_def_widget_new(FALSE)));
    p->route_widget = BP_RUT_DEF_WIDGET(g_object_ref_sink(bp_rut_def_widget_new()));
    p->shell_widget = BP_BAK_DEF_WIDGET(g_object_ref_sink(bp_bak_def_widget_new(TRUE)));
    p->pages[0] = GTK_WIDGET(g_object_ref(p->link_widget));
    p->pages[1] = GTK_WIDGET(g_object_ref(p->route_widget));
    p->pages[2] = GTK_WIDGET(g_object_ref(p->shell_widget));
    for (GtkWidget* page : p->pages)
        gtk_box_pack_start(GTK_BOX(p->stack_box), page, TRUE, TRUE, 0);

    GtkBox* box = GTK_BOX(p->main_box);
    gtk_box_pack_start(box, GTK_WIDGET(p->banner_box), FALSE, FALSE, 0);
    gtk_box_pack_start(box, gtk_hseparator_new(), FALSE, FALSE, 3);
    gtk_box_pack_start(box, GTK_WIDGET(p->control), FALSE, FALSE, 0);
    gtk_box_pack_start(box, gtk_hseparator_new(), FALSE, FALSE, 2);
    gtk_box_pack_end(box, GTK_WIDGET(p->stack_box), TRUE, TRUE, 0);

    gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(p->main_box));
    gtk_window_set_title(self->window, "备份文件");
    gtk_widget_show_all(GTK_WIDGET(self->window));

    main_init_dlgs(self);
    main_read(self);
    main_show_stack_page(self, 0);

    g_signal_connect(self->window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(self->window, "delete-event", G_CALLBACK(on_delete), self);
    return self;
}

void main_show_stack_page(Main* self, int index)
{
    g_return_if_fail(self != NULL);
    MainPrivate* p = self->priv;
    for (int i = 0; i < 3; ++i) {
        if (i == index) {
            gtk_widget_show(p->pages[i]);
            p->cur_page = index;
        } else {
            gtk_widget_hide(p->pages[i]);
        }
    }
}

static void add_file(BpBakDefWidget* widget, BpDefDlg* dlg)
{
    gtk_window_set_title(GTK_WINDOW(dlg), "新增文件");
    const int response = bp_def_dlg_run(dlg, FALSE);
    gtk_widget_hide(GTK_WIDGET(dlg));
    if (response != GTK_RESPONSE_ACCEPT)
        return;
    char *from = nullptr, *to = nullptr;
    int op = 0;
    bp_def_dlg_get_ndata(dlg, &from, &to, &op);
    BpBakDefItem* item = bp_bak_def_item_new(from, to, op, 0);
    // A refused definition stays in the dialog for the next try.
    if (bp_bak_def_widget_add_item(widget, item))
        bp_def_dlg_clear_entries(dlg);
    g_object_unref(item);
    g_free(from);
    g_free(to);
}

static void edit_file(BpBakDefWidget* widget, BpDefDlg* dlg)
{
    BpBakDefItem* selected = bp_bak_def_widget_get_select_item(widget);
    if (!selected) {
        main_alter("请选择编辑行", GTK_BUTTONS_CLOSE);
        return;
    }
    gtk_window_set_title(GTK_WINDOW(dlg), "修改文件");
    bp_def_dlg_set_ndata(dlg, selected->from, selected->to, selected->op);
    const int response = bp_def_dlg_run(dlg, TRUE);
    gtk_widget_hide(GTK_WIDGET(dlg));
    if (response == GTK_RESPONSE_ACCEPT) {
        char *from = nullptr, *to = nullptr;
        int op = 0;
        bp_def_dlg_get_ndata(dlg, &from, &to, &op);
        BpBakDefItem* item = bp_bak_def_item_new(from, to, op, 0);
        bp_bak_def_widget_edit_item(widget, item, selected);
        g_object_unref(item);
        g_free(from);
        g_free(to);
    }
    bp_def_dlg_clear_entries(dlg);
    g_object_unref(selected);
}

static BpRutDefItem* route_from(BpRutDlg* dlg)
{
    char *name, *addr, *mask, *gw, *jump, *nic;
    bp_rut_dlg_get_ndata(dlg, &name, &addr, &mask, &gw, &jump, &nic);
    BpRutDefItem* item = bp_rut_def_item_new(name, addr, mask, gw, jump, nic);
    for (char* v : {name, addr, mask, gw, jump, nic})
        g_free(v);
    return item;
}

static void add_route(BpRutDefWidget* widget, BpRutDlg* dlg)
{
    gtk_window_set_title(GTK_WINDOW(dlg), "新增路由");
    const int response = bp_rut_dlg_run(dlg);
    gtk_widget_hide(GTK_WIDGET(dlg));
    if (response != GTK_RESPONSE_ACCEPT)
        return;
    BpRutDefItem* item = route_from(dlg);
    if (bp_rut_def_widget_add_item(widget, item))
        bp_rut_dlg_clear_entries(dlg);
    g_object_unref(item);
}

static void edit_route(BpRutDefWidget* widget, BpRutDlg* dlg)
{
    BpRutDefItem* selected = bp_rut_def_widget_get_select_item(widget);
    if (!selected) {
        main_alter("请选择编辑行", GTK_BUTTONS_CLOSE);
        return;
    }
    bp_rut_dlg_set_ndata(dlg, selected->name, selected->addr, selected->mask, selected->gw, selected->jup,
                         selected->nic);
    gtk_window_set_title(GTK_WINDOW(dlg), "修改路由");
    const int response = bp_rut_dlg_run(dlg);
    gtk_widget_hide(GTK_WIDGET(dlg));
    if (response == GTK_RESPONSE_ACCEPT) {
        BpRutDefItem* item = route_from(dlg);
        bp_rut_def_widget_edit_item(widget, item, selected);
        g_object_unref(item);
    }
    bp_rut_dlg_clear_entries(dlg);
    g_object_unref(selected);
}

void main_on_btns_clicked(Main* self, BpControlWidgetBtnType type)
{
    g_return_if_fail(self != NULL);
    MainPrivate* p = self->priv;
    BpBakDefWidget* file_widget = nullptr;
    BpDefDlg* file_dlg = nullptr;
    if (p->cur_page == 0) {
        file_widget = p->link_widget;
        file_dlg = p->link_dlg;
    } else if (p->cur_page == 2) {
        file_widget = p->shell_widget;
        file_dlg = p->shell_dlg;
    }
    const bool route_page = p->cur_page == 1;
    switch (type) {
    case BP_CONTROL_WIDGET_BTN_TYPE_Link:
    case BP_CONTROL_WIDGET_BTN_TYPE_Route:
    case BP_CONTROL_WIDGET_BTN_TYPE_Shell:
        main_show_stack_page(self, type);
        break;
    case BP_CONTROL_WIDGET_BTN_TYPE_Add:
        if (route_page)
            add_route(p->route_widget, p->route_dlg);
        else if (file_widget)
            add_file(file_widget, file_dlg);
        break;
    case BP_CONTROL_WIDGET_BTN_TYPE_Edt:
        if (route_page)
            edit_route(p->route_widget, p->route_dlg);
        else if (file_widget)
            edit_file(file_widget, file_dlg);
        break;
    case BP_CONTROL_WIDGET_BTN_TYPE_Del:
        if (route_page) {
            bp_rut_def_widget_del_selected_items(p->route_widget);
        } else if (p->cur_page == 0) {
            std::printf("mark_del_selected_items\n");
            bp_bak_def_widget_mark_del_selected_items(p->link_widget);
        } else if (p->cur_page == 2) {
            // A boot-script line has no deletion mark: the marked scripts go at once.
            bp_bak_def_widget_del_selected_items(p->shell_widget);
        }
        break;
    default:
        break;
    }
}

int main_main(int argc, char** argv)
{
    // Without a display the pass still runs (it opens no window, and sudo drops DISPLAY);
    // the editor fails below as the toolkit does.
    const gboolean have_display = gtk_init_check(&argc, &argv);
    bool save_symlink = false;
    for (int i = 0; i < argc; ++i)
        save_symlink = save_symlink || g_strcmp0(argv[i], "--save_symlink") == 0;
    // The pass runs with root rights: it is started from the binary that runs now, never from
    // whatever the first word of the command line names.
    g_free(main_s_exe_path);
    main_s_exe_path = g_file_read_link("/proc/self/exe", nullptr);
    if (!main_s_exe_path)
        main_s_exe_path = g_strdup(argc > 0 ? argv[0] : "stayconf");
    if (save_symlink) {
        main_save_symbolic_dir();
        return 0;
    }
    if (!have_display)
        gtk_init(&argc, &argv);  // reports the missing display and ends the program
    Main* editor = main_new();
    main_set_main_window(editor->window);
    gtk_main();
    main_set_main_window(nullptr);
    g_object_unref(editor);
    return 0;
}
