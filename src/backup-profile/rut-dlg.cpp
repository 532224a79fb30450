#include "rut-dlg.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "stayconf.h"

struct _BpRutDlgPrivate {
    GtkTable* table;
    GtkLabel* name_label;
    GtkLabel* addr_label;
    GtkLabel* mask_label;
    GtkLabel* gw_label;
    GtkLabel* jump_label;
    GtkLabel* nic_label;
    GtkEntry* name_entry;
    GtkEntry* addr_entry;
    GtkEntry* mask_entry;
    GtkEntry* gw_entry;
    GtkEntry* jump_entry;
    GtkComboBox* nic_combo;
    GList* nics;  // of char*: "" first, then the interface names, one per combo entry
};

G_DEFINE_TYPE_WITH_PRIVATE(BpRutDlg, bp_rut_dlg, GTK_TYPE_DIALOG)

template <typename T>
static T* own(GtkWidget* w)
{
    return reinterpret_cast<T*>(g_object_ref_sink(w));
}

static void bp_rut_dlg_dispose(GObject* obj)
{
    BpRutDlgPrivate* p = BP_RUT_DLG(obj)->priv;
    g_clear_object(&p->table);
    g_clear_object(&p->name_label);
    g_clear_object(&p->addr_label);
    g_clear_object(&p->mask_label);
    g_clear_object(&p->gw_label);
    g_clear_object(&p->jump_label);
    g_clear_object(&p->nic_label);
    g_clear_object(&p->name_entry);
    g_clear_object(&p->addr_entry);
    g_clear_object(&p->mask_entry);
    g_clear_object(&p->gw_entry);
    g_clear_object(&p->jump_entry);
    g_clear_object(&p->nic_combo);
    g_list_free_full(p->nics, g_free);
    p->nics = nullptr;
    G_OBJECT_CLASS(bp_rut_dlg_parent_class)->dispose(obj);
}

static void bp_rut_dlg_class_init(BpRutDlgClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = bp_rut_dlg_dispose;
}

static void bp_rut_dlg_init(BpRutDlg* self)
{
    self->priv = static_cast<BpRutDlgPrivate*>(bp_rut_dlg_get_instance_private(self));
}

gboolean bp_rut_dlg_get_nics(GList** nics)
{
    g_return_val_if_fail(nics != NULL, FALSE);
    *nics = nullptr;
    char* text = nullptr;
    if (!g_file_get_contents("/proc/net/dev", &text, nullptr, nullptr))
        return FALSE;
    char** lines = g_strsplit(text, "\n", -1);
    g_free(text);
    for (char** l = lines; *l; ++l) {
        char* line = g_strstrip(*l);
        char* colon = std::strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        if (g_str_has_prefix(line, "lo"))
            continue;
        *nics = g_list_append(*nics, g_strdup(line));
    }
    g_strfreev(lines);
    return TRUE;
}

BpRutDlg* bp_rut_dlg_new(const char* title, GtkWindow* parent)
{
    BpRutDlg* self = BP_RUT_DLG(g_object_new(BP_TYPE_RUT_DLG, nullptr));
    BpRutDlgPrivate* p = self->priv;
    GtkWindow* win = GTK_WINDOW(self);
    if (title)
        gtk_window_set_title(win, title);
    gtk_window_set_transient_for(win, parent);
    gtk_dialog_add_button(GTK_DIALOG(self), "取消(_C)", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(self), "确定(_O)", GTK_RESPONSE_ACCEPT);

    p->table = own<GtkTable>(gtk_table_new(6, 2, FALSE));
    gtk_table_set_col_spacings(p->table, 3);
    p->name_label = own<GtkLabel>(gtk_label_new("名称*"));
    p->addr_label = own<GtkLabel>(gtk_label_new("网段地址*"));
    p->mask_label = own<GtkLabel>(gtk_label_new("子网掩码*"));
    p->gw_label = own<GtkLabel>(gtk_label_new("网关地址*"));
    p->jump_label = own<GtkLabel>(gtk_label_new("路由调数"));
    p->nic_label = own<GtkLabel>(gtk_label_new("选择网卡"));
    p->name_entry = own<GtkEntry>(gtk_entry_new());
    p->addr_entry = own<GtkEntry>(gtk_entry_new());
    p->mask_entry = own<GtkEntry>(gtk_entry_new());
    p->gw_entry = own<GtkEntry>(gtk_entry_new());
    p->jump_entry = own<GtkEntry>(gtk_entry_new());
    p->nic_combo = own<GtkComboBox>(gtk_combo_box_new_text());

    GList* found = nullptr;
    bp_rut_dlg_get_nics(&found);
    p->nics = g_list_prepend(found, g_strdup(""));
    for (GList* l = p->nics; l; l = l->next)
        gtk_combo_box_append_text(p->nic_combo, static_cast<const char*>(l->data));

    GtkWidget* labels[] = {GTK_WIDGET(p->name_label), GTK_WIDGET(p->addr_label), GTK_WIDGET(p->mask_label),
                           GTK_WIDGET(p->gw_label),   GTK_WIDGET(p->jump_label), GTK_WIDGET(p->nic_label)};
    GtkWidget* inputs[] = {GTK_WIDGET(p->name_entry), GTK_WIDGET(p->addr_entry), GTK_WIDGET(p->mask_entry),
                           GTK_WIDGET(p->gw_entry),   GTK_WIDGET(p->jump_entry), GTK_WIDGET(p->nic_combo)};
    const auto fixed = static_cast<GtkAttachOptions>(GTK_FILL);
    const auto stretch = static_cast<GtkAttachOptions>(GTK_EXPAND | GTK_FILL);
    for (guint row = 0; row < 6; ++row) {
        gtk_table_attach(p->table, labels[row], 0, 1, row, row + 1, fixed, fixed, 0, 0);
        gtk_table_attach(p->table, inputs[row], 1, 2, row, row + 1, stretch, fixed, 0, 0);
    }
    GtkBox* content = GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(self)));
    gtk_box_pack_start(content, GTK_WIDGET(p->table), TRUE, TRUE, 0);
    gtk_widget_show_all(GTK_WIDGET(p->table));
    gtk_window_set_position(win, GTK_WIN_POS_CENTER_ON_PARENT);
    return self;
}

static char* trimmed(GtkEntry* entry)
{
    return g_strstrip(g_strdup(gtk_entry_get_text(entry)));
}

void bp_rut_dlg_get_ndata(BpRutDlg* self, char** name, char** addr, char** mask, char** gawy, char** jump,
                          char** nic)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(name != NULL);
    g_return_if_fail(addr != NULL);
    g_return_if_fail(mask != NULL);
    g_return_if_fail(gawy != NULL);
    g_return_if_fail(jump != NULL);
    g_return_if_fail(nic != NULL);
    BpRutDlgPrivate* p = self->priv;
    *name = trimmed(p->name_entry);
    *addr = trimmed(p->addr_entry);
    *mask = trimmed(p->mask_entry);
    *gawy = trimmed(p->gw_entry);
    *jump = trimmed(p->jump_entry);
    const int active = gtk_combo_box_get_active(p->nic_combo);
    if (active < 1) {
        *nic = g_strdup("");
        return;
    }
    *nic = g_strdup(static_cast<const char*>(g_list_nth_data(p->nics, static_cast<guint>(active))));
    std::printf("active  nic %s \n", *nic);
}

void bp_rut_dlg_set_ndata(BpRutDlg* self, const char* name, const char* addr, const char* mask, const char* gawy,
                          const char* jump, const char* nic)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(name != NULL);
    g_return_if_fail(addr != NULL);
    g_return_if_fail(mask != NULL);
    g_return_if_fail(gawy != NULL);
    g_return_if_fail(jump != NULL);
    g_return_if_fail(nic != NULL);
    BpRutDlgPrivate* p = self->priv;
    gtk_entry_set_text(p->name_entry, name);
    gtk_entry_set_text(p->addr_entry, addr);
    gtk_entry_set_text(p->mask_entry, mask);
    gtk_entry_set_text(p->gw_entry, gawy);
    gtk_entry_set_text(p->jump_entry, jump);
    int index = 0;
    int found = -1;
    for (GList* l = p->nics; l; l = l->next, ++index) {
        if (std::strcmp(static_cast<const char*>(l->data), nic) == 0) {
            found = index;
            break;
        }
    }
    // A route made on another host may name an interface this one lacks: it is offered as an
    // extra entry, so that accepting the form unchanged keeps the route's interface.
    if (found < 0) {
        p->nics = g_list_append(p->nics, g_strdup(nic));
        gtk_combo_box_append_text(p->nic_combo, nic);
        found = index;
    }
    gtk_combo_box_set_active(p->nic_combo, found);
}

void bp_rut_dlg_clear_entries(BpRutDlg* self)
{
    g_return_if_fail(self != NULL);
    BpRutDlgPrivate* p = self->priv;
    for (GtkEntry* e : {p->name_entry, p->addr_entry, p->mask_entry, p->gw_entry, p->jump_entry})
        gtk_entry_set_text(e, "");
}

void bp_rut_dlg_attach_signals(BpRutDlg* cw)
{
    g_return_if_fail(cw != NULL);
}


int bp_rut_dlg_run(BpRutDlg* self)
{
    g_return_val_if_fail(self != NULL, GTK_RESPONSE_NONE);
    for (;;) {
        const int response = gtk_dialog_run(GTK_DIALOG(self));
        if (response != GTK_RESPONSE_ACCEPT)
            return response;
        char *name, *addr, *mask, *gw, *jump, *nic;
        bp_rut_dlg_get_ndata(self, &name, &addr, &mask, &gw, &jump, &nic);
        const char* refusal = nullptr;
        if (!*name)
            refusal = "名称不能为空";
        else if (!*addr)
            refusal = "网段地址不能为空";
        else if (!*mask)
            refusal = "子网掩码不能为空";
        else if (!*gw)
            refusal = "网关地址不能为空";
        else {
            // The profile separates fields by "," and lines by "\n" without escaping.
            for (const char* v : {name, addr, mask, gw, jump, nic})
                if (!bp_is_storable_value(v))
                    refusal = "路由内容不能包含逗号或换行";
        }
        for (char* v : {name, addr, mask, gw, jump, nic})
            g_free(v);
        if (!refusal)
            return GTK_RESPONSE_ACCEPT;
        main_alter(refusal, GTK_BUTTONS_CLOSE);
    }
}
