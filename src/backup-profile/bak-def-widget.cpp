/*
 * Builds a scrolled list in which the user checks, edits and removes file definitions. Two
 * structures hold the same rows: the list store, which GTK draws, and the item list, which callers
 * read. Each item keeps a copy of its row's iterator, and that copy leads from a click or a cell
 * back to the item. A change to a path, an operation or a check mark must therefore reach both.
 * Adding, editing and marking as deleted then emit the selection signal with a row index and the
 * item count. Store, columns and handlers are made in bp_bak_def_widget_new, so instances must
 * come from there.
 */
#include "bak-def-widget.h"

#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "def-widget-rows.h"
#include "stayconf.h"

GType bp_bak_def_widget_col_idx_get_type(void)
{
    // Stays 0 until the type is registered. g_once_init_enter lets one thread do the registration
    // while others wait, since a type name can be registered only once.
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        // GLib keeps a pointer to this table instead of copying it, so it must be static. The
        // all-null entry marks its end.
        static const GEnumValue values[] = {
            {BP_BAK_DEF_WIDGET_COL_IDX_SEL, "BP_BAK_DEF_WIDGET_COL_IDX_SEL", "sel"},
            {BP_BAK_DEF_WIDGET_COL_IDX_FROM, "BP_BAK_DEF_WIDGET_COL_IDX_FROM", "from"},
            {BP_BAK_DEF_WIDGET_COL_IDX_TO, "BP_BAK_DEF_WIDGET_COL_IDX_TO", "to"},
            {BP_BAK_DEF_WIDGET_COL_IDX_UP, "BP_BAK_DEF_WIDGET_COL_IDX_UP", "up"},
            {BP_BAK_DEF_WIDGET_COL_IDX_DATETIME, "BP_BAK_DEF_WIDGET_COL_IDX_DATETIME", "datetime"},
            {BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE, "BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE", "force-overwrite"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type_id, g_enum_register_static("BpBakDefWidgetCOL_IDX", values));
    }
    return type_id;
}

// State of one widget. The instance starts zeroed, and bp_bak_def_widget_new fills the pointers.
struct _BpBakDefWidgetPrivate {
    // The widget holds its own reference to the view, besides the one the container takes.
    GtkTreeView* tree_view;
    // The definitions themselves; bp_bak_def_widget_get_items hands out this same object.
    BpBakDefItemList* item_list;
    GtkListStore* list_store;
    // Borrowed from tree_view, so it is never unreferenced here and must not be used once the view
    // is gone.
    GtkTreeSelection* tree_selection;
    int in_toggle;
    gboolean is_shl;
};

// N_SIGNALS sizes the id table below, so a new signal goes before it.
enum { SIG_SELECTION_CHANGED, N_SIGNALS };
static guint widget_signals[N_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE(BpBakDefWidget, bp_bak_def_widget, GTK_TYPE_SCROLLED_WINDOW)

static void bp_bak_def_widget_dispose(GObject* obj)
{
    // GObject may run dispose more than once. g_clear_object nulls each pointer as it drops the
    // reference, so a second run finds nothing to release.
    BpBakDefWidgetPrivate* p = BP_BAK_DEF_WIDGET(obj)->priv;
    g_clear_object(&p->tree_view);
    g_clear_object(&p->item_list);
    g_clear_object(&p->list_store);
    p->tree_selection = nullptr;
    G_OBJECT_CLASS(bp_bak_def_widget_parent_class)->dispose(obj);
}

static void bp_bak_def_widget_class_init(BpBakDefWidgetClass* klass)
{
    // The signal created below carries the row index as an int, which may be -1, and the item
    // count as an unsigned int.
    G_OBJECT_CLASS(klass)->dispose = bp_bak_def_widget_dispose;
    // Two arguments of different types: the generic marshaller.
    widget_signals[SIG_SELECTION_CHANGED] =
        g_signal_new("sig-selection-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                     nullptr, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_UINT);
}

static void bp_bak_def_widget_init(BpBakDefWidget* self)
{
    // Only the private block is attached here. The view, store and item list are still null until
    // bp_bak_def_widget_new creates them.
    self->priv = static_cast<BpBakDefWidgetPrivate*>(bp_bak_def_widget_get_instance_private(self));
}

namespace {

// Tells the row templates of bp_def_rows which widget, item and list types to work on and which
// functions to call for them. An entry's name is what the templates look up, so it must stay when
// the function behind it changes.
struct Bak_rows {
    using Widget = BpBakDefWidget;
    using Item = BpBakDefItem;
    using List = BpBakDefItemList;
    static constexpr auto length = &bp_bak_def_item_list_length;
    static constexpr auto nth = &bp_bak_def_item_list_nth_data;
    static constexpr auto find_in_iter = &bp_bak_def_item_list_find_in_iter;
    static constexpr auto remove_in_iter = &bp_bak_def_item_list_remove_in_iter;
    static constexpr auto first_selected = &bp_bak_def_item_list_get_first_selected_item;
    static constexpr auto set_is_selected = &bp_bak_def_item_set_is_selected;
    static constexpr auto emit = &bp_bak_def_widget_emit_selection_changed;
};
// The shared templates use one fixed column number for the check mark. The build stops if the
// enumeration here moves that column.
static_assert(bp_def_rows::kSelColumn == BP_BAK_DEF_WIDGET_COL_IDX_SEL);

using bp_def_rows::iter_from_path;

}  // namespace

static void op_cell(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter, gpointer)
{
    // The store holds the operation as a number, and the words are made each time the cell is
    // drawn. An overwrite item that is also marked deleted shows as "覆盖|标记删除".
    int op = 0;
    gtk_tree_model_get(model, iter, BP_BAK_DEF_WIDGET_COL_IDX_UP, &op, -1);
    char* text = bp_FileOperationType_tostr(op);
    g_object_set(cell, "text", text, nullptr);
    // The renderer has taken its own copy of the string, so the allocated text is released here.
    g_free(text);
}

static void time_cell(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter,
                      gpointer data)
{
    // The time is read from the item, not from the store's time column, because
    // bp_bak_def_widget_update_items_last_oper_time writes only to the items.
    BpBakDefWidget* self = BP_BAK_DEF_WIDGET(data);
    // The view's iterator may carry stray words; one made afresh from the path compares.
    GtkTreePath* path = gtk_tree_model_get_path(model, iter);
    // iter_from_path takes the path as text, so it makes a detour through a string that must be
    // freed like the path itself.
    char* path_text = gtk_tree_path_to_string(path);
    GtkTreeIter row;
    // The lookup returns a new reference, released below. A row without a matching item gives null
    // and an empty cell; this happens in bp_bak_def_widget_add_item's order, where the row exists
    // before its item is listed.
    BpBakDefItem* item = iter_from_path(model, path_text, &row)
                             ? bp_bak_def_item_list_find_in_iter(self->priv->item_list, &row, nullptr)
                             : nullptr;
    g_free(path_text);
    gtk_tree_path_free(path);
    char text[64] = "";
    // Zero means that no time is recorded, and the cell stays blank. Other values are shown in
    // UTC: 86400 gives "1970-01-02 00:00:00".
    if (item && item->last_oper_time != 0) {
        const time_t t = static_cast<time_t>(item->last_oper_time);
        struct tm tm;
        if (gmtime_r(&t, &tm))
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    if (item)
        g_object_unref(item);
    g_object_set(cell, "text", text, nullptr);
}

static void force_cell(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter, gpointer)
{
    // Unlike the check mark column, this one needs two store values, the operation and the flag,
    // so it uses a function instead of a plain attribute.
    int op = 0;
    gboolean force = FALSE;
    gtk_tree_model_get(model, iter, BP_BAK_DEF_WIDGET_COL_IDX_UP, &op, BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE,
                       &force, -1);
    // Only a plain overwrite item can be forced; marked deleted it shows no box.
    g_object_set(cell, "visible", op == BP_FILE_OPERATION_TYPE_FOT_OverWrite, "active", force, nullptr);
}

static void on_sel_toggled(GtkCellRendererToggle*, const char* path, gpointer data)
{
    std::printf("enter  on toggled\n");
    // The path names the clicked row as text; the shared template does the rest with the functions
    // listed in Bak_rows.
    bp_def_rows::toggle_mark<Bak_rows>(BP_BAK_DEF_WIDGET(data), path);
}

static void on_force_toggled(GtkCellRendererToggle*, const char* path, gpointer data)
{
    BpBakDefWidgetPrivate* p = BP_BAK_DEF_WIDGET(data)->priv;
    std::printf("enter2  on toggled\n");
    GtkTreeModel* model = GTK_TREE_MODEL(p->list_store);
    GtkTreeIter iter;
    // A path that no longer names a row ends the click without any change.
    if (!iter_from_path(model, path, &iter))
        return;
    gboolean force = FALSE;
    gtk_tree_model_get(model, &iter, BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE, &force, -1);
    force = !force;
    // The store is changed for the drawing and the item for saving. If only one were set, the box
    // on screen and the saved line would disagree.
    gtk_list_store_set(p->list_store, &iter, BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE, force, -1);
    if (BpBakDefItem* item = bp_bak_def_item_list_find_in_iter(p->item_list, &iter, nullptr)) {
        bp_bak_def_item_set_force_overwrite(item, force);
        g_object_unref(item);
    }
}

static void on_selection_changed(GtkTreeSelection* selection, gpointer data)
{
    bp_def_rows::select_row<Bak_rows>(BP_BAK_DEF_WIDGET(data), selection);
}

static GtkTreeViewColumn* text_column(const char* title, int col)
{
    // Binds the cell directly to a store column, so its text follows the store without a function.
    // The column is returned with a floating reference, which appending it to the view takes over.
    GtkTreeViewColumn* column =
        gtk_tree_view_column_new_with_attributes(title, gtk_cell_renderer_text_new(), "text", col, nullptr);
    gtk_tree_view_column_set_resizable(column, TRUE);
    gtk_tree_view_column_set_expand(column, TRUE);
    return column;
}

static GtkTreeViewColumn* func_column(const char* title, GtkCellRenderer* cell, GtkTreeCellDataFunc func,
                                      gpointer data)
{
    GtkTreeViewColumn* column = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(column, title);
    gtk_tree_view_column_pack_start(column, cell, TRUE);
    // The last argument is a destroy function, and none is given. The column only borrows data,
    // which must live as long as the column does.
    gtk_tree_view_column_set_cell_data_func(column, cell, func, data, nullptr);
    return column;
}

BpBakDefWidget* bp_bak_def_widget_new(gboolean is_shl)
{
    // With null adjustments the scrolled window makes its own.
    BpBakDefWidget* self = BP_BAK_DEF_WIDGET(
        g_object_new(BP_TYPE_BAK_DEF_WIDGET, "hadjustment", nullptr, "vadjustment", nullptr, nullptr));
    BpBakDefWidgetPrivate* p = self->priv;
    p->is_shl = is_shl;
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(self), GTK_POLICY_AUTOMATIC, GTK_POLICY_ALWAYS);

    // A new widget has a floating reference. Sinking it makes this reference ours, and dispose
    // gives it back.
    p->tree_view = GTK_TREE_VIEW(g_object_ref_sink(gtk_tree_view_new()));
    p->item_list = bp_bak_def_item_list_new();
    // The types stand in the order of the BP_BAK_DEF_WIDGET_COL_IDX values. A column added or
    // moved there must be added or moved here, since reads and writes of the store go by number.
    p->list_store = gtk_list_store_new(6, G_TYPE_BOOLEAN, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT64,
                                       G_TYPE_BOOLEAN);
    gtk_tree_view_set_model(p->tree_view, GTK_TREE_MODEL(p->list_store));

    GtkCellRenderer* sel_cell = gtk_cell_renderer_toggle_new();
    g_signal_connect(sel_cell, "toggled", G_CALLBACK(on_sel_toggled), self);
    GtkTreeViewColumn* sel_col =
        gtk_tree_view_column_new_with_attributes("选择", sel_cell, "active", BP_BAK_DEF_WIDGET_COL_IDX_SEL, nullptr);

    GtkTreeViewColumn* from_col = text_column("原文件(夹)", BP_BAK_DEF_WIDGET_COL_IDX_FROM);
    // The title mentions links only when is_shl is false.
    GtkTreeViewColumn* to_col =
        text_column(is_shl ? "目标文件(夹)" : "目标文件(夹)|链接", BP_BAK_DEF_WIDGET_COL_IDX_TO);
    GtkTreeViewColumn* op_col = func_column("操作", gtk_cell_renderer_text_new(), op_cell, nullptr);
    GtkTreeViewColumn* time_col = func_column("上次更新时间", gtk_cell_renderer_text_new(), time_cell, self);
    // The column is always built, but shown only if the environment variable show_date exists; its
    // value does not matter, so even an empty one counts.
    gtk_tree_view_column_set_visible(time_col, g_getenv("show_date") != nullptr);

    GtkCellRenderer* force_renderer = gtk_cell_renderer_toggle_new();
    g_signal_connect(force_renderer, "toggled", G_CALLBACK(on_force_toggled), self);
    GtkTreeViewColumn* force_col = func_column("是否覆盖", force_renderer, force_cell, nullptr);

    // This order is the order on screen, independent of the store's column numbers.
    for (GtkTreeViewColumn* c : {sel_col, from_col, to_col, op_col, time_col, force_col}) {
        gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
        gtk_tree_view_append_column(p->tree_view, c);
    }

    p->tree_selection = gtk_tree_view_get_selection(p->tree_view);
    g_signal_connect(p->tree_selection, "changed", G_CALLBACK(on_selection_changed), self);
    // At most one row can be highlighted. The check marks are separate, and several rows can carry
    // them at once.
    gtk_tree_selection_set_mode(p->tree_selection, GTK_SELECTION_SINGLE);
    gtk_container_add(GTK_CONTAINER(self), GTK_WIDGET(p->tree_view));
    return self;
}

gboolean bp_bak_def_widget_vaild_item(BpBakDefWidget* self, BpBakDefItem* item, BpBakDefItem*)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(item != NULL, FALSE);
    // The paths are compared as text, so "/a" and "/a/" count as different.
    if (g_strcmp0(item->from, item->to) == 0) {
        main_alter("原文件和目标文件相同", GTK_BUTTONS_CLOSE);
        return FALSE;
    }
    // A link is accepted only if the user answers yes. Any other response, such as closing the
    // dialog, refuses it.
    if (bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_Symbolic)) {
        return main_alter("链接的原文件(夹)必须包含在之前定义的非链接的文件夹下,才能备份.\n否则仅建立软链接.\n是否继续",
                          GTK_BUTTONS_YES_NO) == GTK_RESPONSE_YES;
    }
    return TRUE;
}

gboolean bp_bak_def_widget_add_item(BpBakDefWidget* self, BpBakDefItem* item)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(item != NULL, FALSE);
    BpBakDefWidgetPrivate* p = self->priv;
    // Validation may show a dialog. It comes before the first change, so a refusal leaves store
    // and list untouched.
    if (!bp_bak_def_widget_vaild_item(self, item, nullptr))
        return FALSE;
    // Links go last: they are made after the files they may point into are in place.
    const bool symbolic = bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_Symbolic);
    // Zeroed because bp_cmp_iter compares all four words of an iterator, and the store does not
    // fill every one of them.
    GtkTreeIter iter{};
    if (symbolic)
        gtk_list_store_append(p->list_store, &iter);
    else
        gtk_list_store_prepend(p->list_store, &iter);
    // The values pass through a variadic call without conversion, so each must have the type its
    // column was created with. The -1 ends the list.
    gtk_list_store_set(p->list_store, &iter, BP_BAK_DEF_WIDGET_COL_IDX_SEL, FALSE, BP_BAK_DEF_WIDGET_COL_IDX_FROM,
                       item->from, BP_BAK_DEF_WIDGET_COL_IDX_TO, item->to, BP_BAK_DEF_WIDGET_COL_IDX_UP, item->op,
                       BP_BAK_DEF_WIDGET_COL_IDX_DATETIME, item->last_oper_time,
                       BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE, item->force_overwrite, -1);
    bp_bak_def_item_set_is_selected(item, FALSE);
    // The item gets its own copy of the iterator. Without it, no lookup from a row could find the
    // item.
    bp_bak_def_item_set_iter(item, &iter);
    // The item goes to the same end as its row did, so position i means the same definition in
    // both structures.
    if (symbolic)
        bp_bak_def_item_list_append_val(p->item_list, item);
    else
        bp_bak_def_item_list_prepend_val(p->item_list, item);
    bp_bak_def_widget_emit_selection_changed(self, static_cast<int>(bp_bak_def_item_list_length(p->item_list)) - 1);
    return TRUE;
}

gboolean bp_bak_def_widget_edit_item(BpBakDefWidget* self, BpBakDefItem* new_item, BpBakDefItem* old_item)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(new_item != NULL, FALSE);
    g_return_val_if_fail(old_item != NULL, FALSE);
    // The item being replaced must already be tied to a row, as its iterator decides which row is
    // rewritten.
    g_return_val_if_fail(old_item->iter != NULL, FALSE);
    BpBakDefWidgetPrivate* p = self->priv;
    if (!bp_bak_def_widget_vaild_item(self, new_item, old_item))
        return FALSE;
    const bool old_over = bp_IsFileOperationType(old_item->op, BP_FILE_OPERATION_TYPE_FOT_OverWrite);
    const bool new_over = bp_IsFileOperationType(new_item->op, BP_FILE_OPERATION_TYPE_FOT_OverWrite);
    // An item that becomes an overwrite starts out forced. One that was an overwrite already keeps
    // the choice made with its box.
    if (!old_over && new_over)
        new_item->force_overwrite = TRUE;
    else if (old_over && new_over)
        new_item->force_overwrite = old_item->force_overwrite;
    new_item->last_oper_time = old_item->last_oper_time;

    // A copy on the stack, so the row can still be named after the items have been changed.
    GtkTreeIter row = *old_item->iter;
    gtk_list_store_set(p->list_store, &row, BP_BAK_DEF_WIDGET_COL_IDX_SEL, TRUE, BP_BAK_DEF_WIDGET_COL_IDX_FROM,
                       new_item->from, BP_BAK_DEF_WIDGET_COL_IDX_TO, new_item->to, BP_BAK_DEF_WIDGET_COL_IDX_UP,
                       new_item->op, BP_BAK_DEF_WIDGET_COL_IDX_DATETIME, new_item->last_oper_time,
                       BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE, new_over ? new_item->force_overwrite : FALSE, -1);
    bp_bak_def_item_set_iter(new_item, old_item->iter);
    // The mark is set on new_item first because the fill below copies it. In the other order the
    // row would show a check that old_item lacks.
    bp_bak_def_item_set_is_selected(new_item, TRUE);
    // old_item stays the listed object and takes over the new contents, so references to it remain
    // valid. new_item itself is not added to the list.
    bp_bak_def_item_fill_by_other(old_item, new_item);
    bp_bak_def_widget_emit_selection_changed(self, bp_bak_def_item_list_find_in_iter_idx(p->item_list, &row));
    return TRUE;
}

void bp_bak_def_widget_del_selected_items(BpBakDefWidget* self)
{
    g_return_if_fail(self != NULL);
    bp_def_rows::remove_marked<Bak_rows>(self);
}

void bp_bak_def_widget_mark_del_selected_items(BpBakDefWidget* self)
{
    g_return_if_fail(self != NULL);
    BpBakDefWidgetPrivate* p = self->priv;
    // Each pass takes the first marked item. Hiding clears its mark, so the next pass finds the
    // following one and the loop ends when none is left.
    while (BpBakDefItem* item = bp_bak_def_item_list_get_first_selected_item(p->item_list, nullptr)) {
        bool hidden = false;
        GtkTreeIter row{};
        if (item->iter) {
            // Copied because the row is still needed after the item's reference is released.
            row = *item->iter;
            hidden = bp_bak_def_item_list_hide_in_iter(p->item_list, &row);
        }
        // Read after the hiding, so it already includes the deleted flag that the store must show.
        const int op = item->op;
        g_object_unref(item);
        // An item that could not be hidden keeps its mark and would be found again forever, so the
        // loop has to stop here.
        if (!hidden) {
            main_alter("删除失败", GTK_BUTTONS_CLOSE);
            return;
        }
        gtk_list_store_set(p->list_store, &row, BP_BAK_DEF_WIDGET_COL_IDX_SEL, FALSE, BP_BAK_DEF_WIDGET_COL_IDX_UP,
                           op, -1);
        // The index -1 names no row. The count stays the same, since a hidden item remains in the
        // list.
        bp_bak_def_widget_emit_selection_changed(self, -1);
    }
}

void bp_bak_def_widget_update_items_last_oper_time(BpBakDefWidget* self)
{
    g_return_if_fail(self != NULL);
    BpBakDefItemList* list = self->priv->item_list;
    // Taken once, so all items stamped in this call get the same time.
    const gint64 now = static_cast<gint64>(time(nullptr));
    const guint n = bp_bak_def_item_list_length(list);
    for (guint i = 0; i < n; ++i) {
        BpBakDefItem* item = bp_bak_def_item_list_nth_data(list, i);
        // Links and overwrites without the force flag keep their old time. The deleted flag makes
        // no difference, because only single bits are tested.
        if ((bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_OverWrite) && item->force_overwrite) ||
            bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_Update))
            item->last_oper_time = now;
        g_object_unref(item);
    }
}

BpBakDefItemList* bp_bak_def_widget_get_items(BpBakDefWidget* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    // Returns the live list with an added reference, not a copy. The caller must unreference it,
    // and changes made to it bypass the store.
    return BP_BAK_DEF_ITEM_LIST(g_object_ref(self->priv->item_list));
}

BpBakDefItem* bp_bak_def_widget_get_select_item(BpBakDefWidget* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    return bp_def_rows::selected_item<Bak_rows>(self);
}

guint bp_bak_def_widget_get_total_selections(BpBakDefWidget* self)
{
    g_return_val_if_fail(self != NULL, 0);
    // Counts the check marks, not the highlighted row.
    return bp_bak_def_item_list_total_selected_number(self->priv->item_list);
}

void bp_bak_def_widget_clear_selection(BpBakDefWidget* self)
{
    g_return_if_fail(self != NULL);
    bp_def_rows::clear_marks<Bak_rows>(self);
}

void bp_bak_def_widget_emit_selection_changed(BpBakDefWidget* self, int index)
{
    g_return_if_fail(self != NULL);
    // Handlers run before this call returns, so the store and the list must already agree when it
    // is made.
    g_signal_emit(self, widget_signals[SIG_SELECTION_CHANGED], 0, index,
                  bp_bak_def_item_list_length(self->priv->item_list));
}
