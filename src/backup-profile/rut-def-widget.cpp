#include "rut-def-widget.h"

#include <initializer_list>
#include <memory>
#include <string>

#include "def-widget-rows.h"
#include "stayconf.h"

GType bp_rut_def_widget_col_idx_get_type(void)
{
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        static const GEnumValue values[] = {
            {BP_RUT_DEF_WIDGET_COL_IDX_SEL, "BP_RUT_DEF_WIDGET_COL_IDX_SEL", "sel"},
            {BP_RUT_DEF_WIDGET_COL_IDX_NAME, "BP_RUT_DEF_WIDGET_COL_IDX_NAME", "name"},
            {BP_RUT_DEF_WIDGET_COL_IDX_ADDR, "BP_RUT_DEF_WIDGET_COL_IDX_ADDR", "addr"},
            {BP_RUT_DEF_WIDGET_COL_IDX_MASK, "BP_RUT_DEF_WIDGET_COL_IDX_MASK", "mask"},
            {BP_RUT_DEF_WIDGET_COL_IDX_GW, "BP_RUT_DEF_WIDGET_COL_IDX_GW", "gw"},
            {BP_RUT_DEF_WIDGET_COL_IDX_JUP, "BP_RUT_DEF_WIDGET_COL_IDX_JUP", "jup"},
            {BP_RUT_DEF_WIDGET_COL_IDX_NIC, "BP_RUT_DEF_WIDGET_COL_IDX_NIC", "nic"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type_id, g_enum_register_static("BpRutDefWidgetCOL_IDX", values));
    }
    return type_id;
}

struct _BpRutDefWidgetPrivate {
    GtkTreeView* tree_view;
    BpRutDefItemList* item_list;
    GtkListStore* list_store;
    GtkScrolledWindow* scrolled_window;
    GtkTreeSelection* tree_selection;
    int in_toggle;
    GtkHBox* check_box_row;
    GtkCheckButton* del_def_check;
    int in_update;
};

enum { SIG_SELECTION_CHANGED, N_SIGNALS };
static guint widget_signals[N_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE(BpRutDefWidget, bp_rut_def_widget, GTK_TYPE_VBOX)

static void bp_rut_def_widget_dispose(GObject* obj)
{
    BpRutDefWidgetPrivate* p = BP_RUT_DEF_WIDGET(obj)->priv;
    g_clear_object(&p->tree_view);
    g_clear_object(&p->item_list);
    g_clear_object(&p->list_store);
    g_clear_object(&p->scrolled_window);
    g_clear_object(&p->check_box_row);
    g_clear_object(&p->del_def_check);
    p->tree_selection = nullptr;
    G_OBJECT_CLASS(bp_rut_def_widget_parent_class)->dispose(obj);
}

static void bp_rut_def_widget_class_init(BpRutDefWidgetClass* klass)
{
    G_OBJECT_CLASS(klass)->dispose = bp_rut_def_widget_dispose;
    widget_signals[SIG_SELECTION_CHANGED] =
        g_signal_new("sig-selection-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                     nullptr, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_UINT);
}

static void bp_rut_def_widget_init(BpRutDefWidget* self)
{
    self->priv = static_cast<BpRutDefWidgetPrivate*>(bp_rut_def_widget_get_instance_private(self));
}

namespace {

struct Rut_rows {
    using Widget = BpRutDefWidget;
    using Item = BpRutDefItem;
    using List = BpRutDefItemList;
    static constexpr auto length = &bp_rut_def_item_list_length;
    static constexpr auto nth = &bp_rut_def_item_list_nth_data;
    static constexpr auto find_in_iter = &bp_rut_def_item_list_find_in_iter;
    static constexpr auto remove_in_iter = &bp_rut_def_item_list_remove_in_iter;
    static constexpr auto first_selected = &bp_rut_def_item_list_get_first_selected_item;
    static constexpr auto set_is_selected = &bp_rut_def_item_set_is_selected;
    static constexpr auto emit = &bp_rut_def_widget_emit_selection_changed;
};
static_assert(bp_def_rows::kSelColumn == BP_RUT_DEF_WIDGET_COL_IDX_SEL);

}  // namespace

static void on_sel_toggled(GtkCellRendererToggle*, const char* path, gpointer data)
{
    bp_def_rows::toggle_mark<Rut_rows>(BP_RUT_DEF_WIDGET(data), path);
}

static void on_selection_changed(GtkTreeSelection* selection, gpointer data)
{
    bp_def_rows::select_row<Rut_rows>(BP_RUT_DEF_WIDGET(data), selection);
}

static void on_del_def_toggled(GtkToggleButton* button, gpointer data)
{
    BpRutDefWidgetPrivate* p = BP_RUT_DEF_WIDGET(data)->priv;
    // Loading sets the box through set_del_def_cb_active, which sets the flag itself.
    if (p->in_update)
        return;
    bp_rut_def_item_list_set_del_def_rut(p->item_list, gtk_toggle_button_get_active(button));
}

static GtkTreeViewColumn* text_column(const char* title, int col, gboolean resizable, gboolean expand)
{
    GtkTreeViewColumn* column =
        gtk_tree_view_column_new_with_attributes(title, gtk_cell_renderer_text_new(), "text", col, nullptr);
    gtk_tree_view_column_set_resizable(column, resizable);
    gtk_tree_view_column_set_expand(column, expand);
    return column;
}

BpRutDefWidget* bp_rut_def_widget_new(void)
{
    BpRutDefWidget* self = BP_RUT_DEF_WIDGET(g_object_new(BP_TYPE_RUT_DEF_WIDGET, "homogeneous", FALSE, "spacing", 3, nullptr));
    BpRutDefWidgetPrivate* p = self->priv;

    p->tree_view = GTK_TREE_VIEW(g_object_ref_sink(gtk_tree_view_new()));
    p->item_list = bp_rut_def_item_list_new();
    p->list_store = gtk_list_store_new(7, G_TYPE_BOOLEAN, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                       G_TYPE_STRING, G_TYPE_STRING);
    gtk_tree_view_set_model(p->tree_view, GTK_TREE_MODEL(p->list_store));

    GtkCellRenderer* sel_cell = gtk_cell_renderer_toggle_new();
    g_signal_connect(sel_cell, "toggled", G_CALLBACK(on_sel_toggled), self);
    GtkTreeViewColumn* sel_col =
        gtk_tree_view_column_new_with_attributes("选择", sel_cell, "active", BP_RUT_DEF_WIDGET_COL_IDX_SEL, nullptr);
    gtk_tree_view_column_set_expand(sel_col, FALSE);
    for (GtkTreeViewColumn* c : {sel_col, text_column("名称", BP_RUT_DEF_WIDGET_COL_IDX_NAME, FALSE, TRUE),
                                 text_column("网段地址", BP_RUT_DEF_WIDGET_COL_IDX_ADDR, TRUE, TRUE),
                                 text_column("子网掩码", BP_RUT_DEF_WIDGET_COL_IDX_MASK, TRUE, TRUE),
                                 text_column("网关地址", BP_RUT_DEF_WIDGET_COL_IDX_GW, TRUE, TRUE),
                                 text_column("路由跳数", BP_RUT_DEF_WIDGET_COL_IDX_JUP, TRUE, TRUE),
                                 text_column("网卡", BP_RUT_DEF_WIDGET_COL_IDX_NIC, FALSE, FALSE)}) {
        gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
        gtk_tree_view_append_column(p->tree_view, c);
    }

    p->tree_selection = gtk_tree_view_get_selection(p->tree_view);
    gtk_tree_selection_set_mode(p->tree_selection, GTK_SELECTION_SINGLE);

    p->del_def_check = GTK_CHECK_BUTTON(g_object_ref_sink(gtk_check_button_new_with_label("删除默认路由")));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->del_def_check),
                                 bp_rut_def_item_list_get_del_def_rut(p->item_list));
    p->check_box_row = GTK_HBOX(g_object_ref_sink(gtk_hbox_new(FALSE, 3)));
    gtk_box_pack_start(GTK_BOX(p->check_box_row), GTK_WIDGET(p->del_def_check), FALSE, FALSE, 3);

    p->scrolled_window = GTK_SCROLLED_WINDOW(g_object_ref_sink(gtk_scrolled_window_new(nullptr, nullptr)));
    gtk_scrolled_window_set_policy(p->scrolled_window, GTK_POLICY_AUTOMATIC, GTK_POLICY_ALWAYS);
    gtk_container_add(GTK_CONTAINER(p->scrolled_window), GTK_WIDGET(p->tree_view));

    gtk_box_pack_start(GTK_BOX(self), GTK_WIDGET(p->check_box_row), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(self), GTK_WIDGET(p->scrolled_window), TRUE, TRUE, 0);

    g_signal_connect(p->tree_selection, "changed", G_CALLBACK(on_selection_changed), self);
    g_signal_connect(p->del_def_check, "toggled", G_CALLBACK(on_del_def_toggled), self);
    return self;
}

gboolean bp_rut_def_widget_vaild_item(BpRutDefWidget* self, BpRutDefItem* item, BpRutDefItem* old_item)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(item != NULL, FALSE);
    BpRutDefItemList* list = self->priv->item_list;
    const guint n = bp_rut_def_item_list_length(list);
    for (guint i = 0; i < n; ++i) {
        BpRutDefItem* r = bp_rut_def_item_list_nth_data(list, i);
        std::unique_ptr<BpRutDefItem, decltype(&g_object_unref)> hold(r, g_object_unref);
        if (r == old_item)
            continue;
        if (g_strcmp0(item->name, r->name) == 0) {
            main_alter("路由名称已经存在", GTK_BUTTONS_CLOSE);
            return FALSE;
        }
        if (g_strcmp0(item->addr, r->addr) == 0 && g_strcmp0(item->mask, r->mask) == 0 &&
            g_strcmp0(item->gw, r->gw) == 0) {
            const std::string text = std::string("路由主要内容和已有路由[") + (r->name ? r->name : "") + "]相同";
            main_alter(text.c_str(), GTK_BUTTONS_CLOSE);
            return FALSE;
        }
    }
    return TRUE;
}

static void set_row(GtkListStore* store, GtkTreeIter* row, gboolean sel, BpRutDefItem* r)
{
    gtk_list_store_set(store, row, BP_RUT_DEF_WIDGET_COL_IDX_SEL, sel, BP_RUT_DEF_WIDGET_COL_IDX_NAME, r->name,
                       BP_RUT_DEF_WIDGET_COL_IDX_ADDR, r->addr, BP_RUT_DEF_WIDGET_COL_IDX_MASK, r->mask,
                       BP_RUT_DEF_WIDGET_COL_IDX_GW, r->gw, BP_RUT_DEF_WIDGET_COL_IDX_JUP, r->jup,
                       BP_RUT_DEF_WIDGET_COL_IDX_NIC, r->nic, -1);
}

gboolean bp_rut_def_widget_add_item(BpRutDefWidget* self, BpRutDefItem* item)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(item != NULL, FALSE);
    BpRutDefWidgetPrivate* p = self->priv;
    if (!bp_rut_def_widget_vaild_item(self, item, nullptr))
        return FALSE;
    GtkTreeIter iter{};
    gtk_list_store_append(p->list_store, &iter);
    set_row(p->list_store, &iter, FALSE, item);
    bp_rut_def_item_set_is_selected(item, FALSE);
    bp_rut_def_item_set_iter(item, &iter);
    bp_rut_def_item_list_append_val(p->item_list, item);
    bp_rut_def_widget_emit_selection_changed(self, static_cast<int>(bp_rut_def_item_list_length(p->item_list)) - 1);
    return TRUE;
}

gboolean bp_rut_def_widget_edit_item(BpRutDefWidget* self, BpRutDefItem* new_item, BpRutDefItem* old_item)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(new_item != NULL, FALSE);
    g_return_val_if_fail(old_item != NULL, FALSE);
    g_return_val_if_fail(old_item->iter != NULL, FALSE);
    BpRutDefWidgetPrivate* p = self->priv;
    if (!bp_rut_def_widget_vaild_item(self, new_item, old_item))
        return FALSE;
    GtkTreeIter row = *old_item->iter;
    set_row(p->list_store, &row, TRUE, new_item);
    bp_rut_def_item_set_iter(new_item, old_item->iter);
    bp_rut_def_item_set_is_selected(new_item, TRUE);
    bp_rut_def_item_fill_by_other(old_item, new_item);
    bp_rut_def_widget_emit_selection_changed(self, bp_rut_def_item_list_find_in_iter_idx(p->item_list, &row));
    return TRUE;
}

void bp_rut_def_widget_del_selected_items(BpRutDefWidget* self)
{
    g_return_if_fail(self != NULL);
    bp_def_rows::remove_marked<Rut_rows>(self);
}

void bp_rut_def_widget_set_del_def_cb_active(BpRutDefWidget* self, gboolean active)
{
    g_return_if_fail(self != NULL);
    BpRutDefWidgetPrivate* p = self->priv;
    p->in_update = 1;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->del_def_check), active);
    bp_rut_def_item_list_set_del_def_rut(p->item_list, active);
    p->in_update = 0;
}

gboolean bp_rut_def_widget_get_del_def_cb_active(BpRutDefWidget* self)
{
    g_return_val_if_fail(self != NULL, FALSE);
    return bp_rut_def_item_list_get_del_def_rut(self->priv->item_list);
}

BpRutDefItemList* bp_rut_def_widget_get_items(BpRutDefWidget* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    return BP_RUT_DEF_ITEM_LIST(g_object_ref(self->priv->item_list));
}

BpRutDefItem* bp_rut_def_widget_get_select_item(BpRutDefWidget* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    return bp_def_rows::selected_item<Rut_rows>(self);
}

guint bp_rut_def_widget_get_total_selections(BpRutDefWidget* self)
{
    g_return_val_if_fail(self != NULL, 0);
    return bp_rut_def_item_list_total_selected_number(self->priv->item_list);
}

void bp_rut_def_widget_clear_selection(BpRutDefWidget* self)
{
    g_return_if_fail(self != NULL);
    bp_def_rows::clear_marks<Rut_rows>(self);
}

void bp_rut_def_widget_emit_selection_changed(BpRutDefWidget* self, int index)
{
    g_return_if_fail(self != NULL);
    g_signal_emit(self, widget_signals[SIG_SELECTION_CHANGED], 0, index,
                  bp_rut_def_item_list_length(self->priv->item_list));
}
