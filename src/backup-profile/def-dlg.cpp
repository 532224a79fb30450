#include "def-dlg.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "stayconf.h"

struct _BpDefDlgPrivate {
    GtkTable* table;
    GtkLabel* from_label;
    GtkLabel* to_label;
    GtkEntry* from_entry;
    GtkEntry* to_entry;
    GtkButton* from_btn;
    GtkButton* to_btn;
    GtkLabel* action_label;
    GtkRadioButton* update_radio;
    GtkRadioButton* overwrite_radio;
    GtkHBox* action_box;
    GtkCheckButton* choose_file_check;
    int choose_file_shown;
    GtkCheckButton* link_check;
    int link_enabled;
    gboolean is_shl;
};

G_DEFINE_TYPE_WITH_PRIVATE(BpDefDlg, bp_def_dlg, GTK_TYPE_DIALOG)

template <typename T>
static T* own(GtkWidget* w)
{
    return reinterpret_cast<T*>(g_object_ref_sink(w));
}

static void bp_def_dlg_dispose(GObject* obj)
{
    BpDefDlgPrivate* p = BP_DEF_DLG(obj)->priv;
    g_clear_object(&p->table);
    g_clear_object(&p->from_label);
    g_clear_object(&p->to_label);
    g_clear_object(&p->from_entry);
    g_clear_object(&p->to_entry);
    g_clear_object(&p->from_btn);
    g_clear_object(&p->to_btn);
    g_clear_object(&p->action_label);
    g_clear_object(&p->update_radio);
    g_clear_object(&p->overwrite_radio);
    g_clear_object(&p->action_box);
    g_clear_object(&p->choose_file_check);
    g_clear_object(&p->link_check);
    G_OBJECT_CLASS(bp_def_dlg_parent_class)->dispose(obj);
}

static void bp_def_dlg_class_init(BpDefDlgClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = bp_def_dlg_dispose;
}

static void bp_def_dlg_init(BpDefDlg* self)
{
    self->priv = static_cast<BpDefDlgPrivate*>(bp_def_dlg_get_instance_private(self));
}

static void on_btn_clicked(GtkButton* btn, gpointer data)
{
    bp_def_dlg_on_btns_clicked(BP_DEF_DLG(data), btn);
}

static void on_link_toggled(GtkToggleButton* cb, gpointer data)
{
    bp_def_dlg_on_jnt_toggled(BP_DEF_DLG(data), cb);
}

BpDefDlg* bp_def_dlg_new(gboolean is_shl, const char* title, GtkWindow* parent)
{
    BpDefDlg* self = BP_DEF_DLG(g_object_new(BP_TYPE_DEF_DLG, nullptr));
    BpDefDlgPrivate* p = self->priv;
    p->is_shl = is_shl;
    GtkWindow* win = GTK_WINDOW(self);
    if (title)
        gtk_window_set_title(win, title);
    gtk_window_set_transient_for(win, parent);
    gtk_window_set_default_size(win, 300, 120);
    gtk_dialog_add_button(GTK_DIALOG(self), "取消(_C)", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(self), "确定(_O)", GTK_RESPONSE_ACCEPT);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER_ON_PARENT);

    p->table = own<GtkTable>(gtk_table_new(3, 3, FALSE));
    gtk_table_set_col_spacings(p->table, 3);
    p->from_label = own<GtkLabel>(gtk_label_new("原文件(夹)"));
    p->to_label = own<GtkLabel>(gtk_label_new("目标文件(夹)"));
    gtk_label_set_max_width_chars(p->from_label, 10);
    gtk_label_set_max_width_chars(p->to_label, 10);
    p->from_entry = own<GtkEntry>(gtk_entry_new());
    p->to_entry = own<GtkEntry>(gtk_entry_new());
    p->from_btn = own<GtkButton>(gtk_button_new_with_label("..."));
    p->to_btn = own<GtkButton>(gtk_button_new_with_label("..."));
    p->action_label = own<GtkLabel>(gtk_label_new("动作"));
    p->update_radio = own<GtkRadioButton>(gtk_radio_button_new_with_label(nullptr, "追加"));
    p->overwrite_radio = own<GtkRadioButton>(gtk_radio_button_new_with_label_from_widget(p->update_radio, "覆盖"));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->update_radio), TRUE);
    p->choose_file_check = own<GtkCheckButton>(gtk_check_button_new_with_label("选择文件"));
    p->action_box = own<GtkHBox>(gtk_hbox_new(FALSE, 3));
    gtk_box_pack_start(GTK_BOX(p->action_box), GTK_WIDGET(p->update_radio), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p->action_box), GTK_WIDGET(p->overwrite_radio), FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(p->action_box), GTK_WIDGET(p->choose_file_check), FALSE, FALSE, 0);
    p->link_check = own<GtkCheckButton>(gtk_check_button_new_with_label("软连接"));

    const auto fixed = static_cast<GtkAttachOptions>(GTK_FILL);
    const auto stretch = static_cast<GtkAttachOptions>(GTK_EXPAND | GTK_FILL);
    gtk_table_attach(p->table, GTK_WIDGET(p->from_label), 0, 1, 0, 1, fixed, fixed, 0, 0);
    gtk_table_attach(p->table, GTK_WIDGET(p->from_entry), 1, 2, 0, 1, stretch, fixed, 0, 0);
    gtk_table_attach(p->table, GTK_WIDGET(p->from_btn), 2, 3, 0, 1, fixed, fixed, 0, 0);
    gtk_table_attach(p->table, GTK_WIDGET(p->to_label), 0, 1, 1, 2, fixed, fixed, 0, 0);
    gtk_table_attach(p->table, GTK_WIDGET(p->to_entry), 1, 2, 1, 2, stretch, fixed, 0, 0);
    gtk_table_attach(p->table, GTK_WIDGET(p->to_btn), 2, 3, 1, 2, fixed, fixed, 0, 0);
    gtk_table_attach(p->table, GTK_WIDGET(p->action_label), 0, 1, 2, 3, fixed, fixed, 0, 0);
    gtk_table_attach(p->table, GTK_WIDGET(p->action_box), 1, 2, 2, 3, stretch, fixed, 0, 0);

    GtkBox* content = GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(self)));
    gtk_box_pack_start(content, GTK_WIDGET(p->link_check), TRUE, TRUE, 0);
    gtk_box_pack_start(content, GTK_WIDGET(p->table), TRUE, TRUE, 0);

    g_signal_connect(p->from_btn, "clicked", G_CALLBACK(on_btn_clicked), self);
    g_signal_connect(p->to_btn, "clicked", G_CALLBACK(on_btn_clicked), self);
    g_signal_connect(p->link_check, "toggled", G_CALLBACK(on_link_toggled), self);
    gtk_widget_show_all(GTK_WIDGET(content));

    p->link_enabled = 1;
    if (is_shl) {
        gtk_widget_hide(GTK_WIDGET(p->link_check));
        p->link_enabled = 0;
        gtk_widget_hide(GTK_WIDGET(p->choose_file_check));
        p->choose_file_shown = 0;
    } else {
        bp_def_dlg_update_ui(self, FALSE);
        gtk_widget_show(GTK_WIDGET(p->choose_file_check));
        p->choose_file_shown = 1;
    }
    return self;
}

void bp_def_dlg_update_ui(BpDefDlg* self, gboolean is_link)
{
    g_return_if_fail(self != NULL);
    BpDefDlgPrivate* p = self->priv;
    gtk_widget_show(GTK_WIDGET(p->to_btn));
    gtk_editable_set_editable(GTK_EDITABLE(p->to_entry), TRUE);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->choose_file_check), FALSE);
    gtk_widget_show(GTK_WIDGET(p->choose_file_check));
    for (GtkWidget* w : {GTK_WIDGET(p->update_radio), GTK_WIDGET(p->overwrite_radio), GTK_WIDGET(p->action_label)}) {
        if (is_link)
            gtk_widget_hide(w);
        else
            gtk_widget_show(w);
    }
    gtk_label_set_text(p->to_label, is_link ? "链接文件(夹)" : "目标文件(夹)");
    gtk_label_set_text(p->from_label, is_link ? "备份文件(夹)" : "原文件(夹)");
}

void bp_def_dlg_on_jnt_toggled(BpDefDlg* self, GtkToggleButton* cb)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(cb != NULL);
    bp_def_dlg_update_ui(self, gtk_toggle_button_get_active(cb));
}

static char* location(GtkEntry* entry)
{
    char* text = g_strstrip(g_strdup(gtk_entry_get_text(entry)));
    const size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '/')
        text[n - 1] = '\0';
    return text;
}

char* bp_def_dlg_get_from_location(BpDefDlg* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    return location(self->priv->from_entry);
}

char* bp_def_dlg_get_to_location(BpDefDlg* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    return location(self->priv->to_entry);
}

void bp_def_dlg_set_from_location(BpDefDlg* self, const char* val)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(val != NULL);
    gtk_entry_set_text(self->priv->from_entry, val);
}

void bp_def_dlg_set_to_location(BpDefDlg* self, const char* val)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(val != NULL);
    gtk_entry_set_text(self->priv->to_entry, val);
}

int bp_def_dlg_get_file_operation_type(BpDefDlg* self)
{
    g_return_val_if_fail(self != NULL, BP_FILE_OPERATION_TYPE_FOT_NULL);
    BpDefDlgPrivate* p = self->priv;
    if (p->link_enabled == 1 && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->link_check)))
        return BP_FILE_OPERATION_TYPE_FOT_Symbolic;
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->update_radio)))
        return BP_FILE_OPERATION_TYPE_FOT_Update;
    return BP_FILE_OPERATION_TYPE_FOT_OverWrite;
}

void bp_def_dlg_set_file_operation_type(BpDefDlg* self, int op)
{
    g_return_if_fail(self != NULL);
    BpDefDlgPrivate* p = self->priv;
    if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Symbolic)) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->link_check), TRUE);
        return;
    }
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->link_check), FALSE);
    GtkRadioButton* radio =
        bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Update) ? p->update_radio : p->overwrite_radio;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), TRUE);
}

void bp_def_dlg_get_ndata(BpDefDlg* self, char** from_loc, char** to_loc, int* op)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(from_loc != NULL);
    g_return_if_fail(to_loc != NULL);
    *from_loc = bp_def_dlg_get_from_location(self);
    *to_loc = bp_def_dlg_get_to_location(self);
    if (op)
        *op = bp_def_dlg_get_file_operation_type(self);
}

void bp_def_dlg_set_ndata(BpDefDlg* self, const char* from_loc, const char* to_loc, int op)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(from_loc != NULL);
    g_return_if_fail(to_loc != NULL);
    gtk_entry_set_text(self->priv->from_entry, from_loc);
    gtk_entry_set_text(self->priv->to_entry, to_loc);
    bp_def_dlg_set_file_operation_type(self, op);
}

void bp_def_dlg_clear_entries(BpDefDlg* self)
{
    g_return_if_fail(self != NULL);
    gtk_entry_set_text(self->priv->from_entry, "");
    gtk_entry_set_text(self->priv->to_entry, "");
}

void bp_def_dlg_on_btns_clicked(BpDefDlg* self, GtkButton* btn)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(btn != NULL);
    BpDefDlgPrivate* p = self->priv;
    const bool choose_file = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->choose_file_check));
    const bool folder_mode = !p->is_shl && !choose_file;
    if (folder_mode)
        std::printf("select folder \n");
    GtkWindow* main_window = main_get_main_window();
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "选择文件夹", main_window,
        folder_mode ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
        GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_ACCEPT, nullptr);
    if (main_window)
        g_object_unref(main_window);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_file_chooser_set_show_hidden(fc, TRUE);
    gtk_file_chooser_set_select_multiple(fc, FALSE);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        const bool file_mode = p->is_shl || (p->choose_file_shown == 1 && choose_file);
        char* path = nullptr;
        if (file_mode) {
            std::printf("enter  file \n");
            path = gtk_file_chooser_get_filename(fc);
        } else {
            // The folder being shown, not an entry highlighted in it.
            path = gtk_file_chooser_get_current_folder(fc);
        }
        if (path) {
            if (btn == p->from_btn) {
                gtk_entry_set_text(p->from_entry, path);
                if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->link_check))) {
                    const std::string to = std::string("/data_bak") + path;
                    gtk_entry_set_text(p->to_entry, to.c_str());
                }
            } else if (btn == p->to_btn) {
                gtk_entry_set_text(p->to_entry, path);
            }
            g_free(path);
        }
    }
    gtk_widget_destroy(chooser);
}


int bp_def_dlg_run(BpDefDlg* self, gboolean is_edit)
{
    g_return_val_if_fail(self != NULL, GTK_RESPONSE_NONE);
    BpDefDlgPrivate* p = self->priv;
    for (;;) {
        gtk_widget_set_sensitive(GTK_WIDGET(p->link_check), !is_edit);
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p->link_check))) {
            if (p->is_shl) {
                gtk_widget_hide(GTK_WIDGET(p->choose_file_check));
                p->choose_file_shown = 0;
            } else {
                gtk_widget_show(GTK_WIDGET(p->choose_file_check));
                p->choose_file_shown = 1;
            }
        }
        const int response = gtk_dialog_run(GTK_DIALOG(self));
        if (response != GTK_RESPONSE_ACCEPT)
            return response;
        char* from = nullptr;
        char* to = nullptr;
        int op = 0;
        bp_def_dlg_get_ndata(self, &from, &to, &op);
        bool done = false;
        if (!*from) {
            main_alter("原文件(夹)不能为空", GTK_BUTTONS_CLOSE);
        } else if (!*to) {
            main_alter("目标文件(夹)不能为空", GTK_BUTTONS_CLOSE);
        } else if (std::strcmp(from, to) == 0) {
            main_alter("目标文件(夹)和原文件(夹)不能相同", GTK_BUTTONS_CLOSE);
        } else if (!bp_is_storable_value(from) || !bp_is_storable_value(to)) {
            main_alter("文件(夹)名不能包含逗号或换行", GTK_BUTTONS_CLOSE);
        } else if (op == BP_FILE_OPERATION_TYPE_FOT_Symbolic) {
            GtkWindow* main_window = main_get_main_window();
            GtkWidget* box = gtk_message_dialog_new(main_window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                    GTK_BUTTONS_YES_NO, "是否添加软连接%s (链接到%s)", from, to);
            if (main_window)
                g_object_unref(main_window);
            done = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_YES;
            gtk_widget_destroy(box);
        } else {
            done = true;
        }
        g_free(from);
        g_free(to);
        if (done)
            return GTK_RESPONSE_ACCEPT;
    }
}
