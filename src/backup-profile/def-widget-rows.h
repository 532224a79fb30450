// The row handling that the two definition lists share (the "备份设置" file list and the
// "路由设置" route list): check marks, the single row selection, deletion of marked rows and
// the look-ups between rows and items. Each widget describes its types in a traits struct:
//   Widget, Item, List; length, nth, find_in_iter, remove_in_iter, first_selected,
//   set_is_selected (the item list's functions) and emit (the widget's selection signal).
// The widget's private part has list_store, item_list, tree_selection and in_toggle.
#pragma once

#include <gtk/gtk.h>

#include "stayconf.h"

namespace bp_def_rows {

// The check-mark column of both lists.
constexpr int kSelColumn = 0;

// A list store fills only some of an iterator's four words: every iterator compared with an
// item's starts zeroed, so the words not filled agree.
inline bool iter_from_path(GtkTreeModel* model, const char* path, GtkTreeIter* iter)
{
    *iter = GtkTreeIter{};
    return gtk_tree_model_get_iter_from_string(model, iter, path);
}

// A click on a row's check mark flips it, for the row and its item.
template <class T>
void toggle_mark(typename T::Widget* self, const char* path)
{
    auto* p = self->priv;
    GtkTreeModel* model = GTK_TREE_MODEL(p->list_store);
    GtkTreeIter iter;
    if (!iter_from_path(model, path, &iter))
        return;
    gboolean sel = FALSE;
    gtk_tree_model_get(model, &iter, kSelColumn, &sel, -1);
    sel = !sel;
    gtk_list_store_set(p->list_store, &iter, kSelColumn, sel, -1);
    int index = -1;
    typename T::Item* item = T::find_in_iter(p->item_list, &iter, &index);
    if (!item)
        return;
    T::set_is_selected(item, sel);
    g_object_unref(item);
    T::emit(self, index);
    // The same click moves the row selection next; that change must not undo the marks.
    p->in_toggle = 1;
}

// Every mark cleared, for the rows and the items.
template <class T>
void clear_marks(typename T::Widget* self)
{
    auto* p = self->priv;
    const guint n = T::length(p->item_list);
    for (guint i = 0; i < n; ++i) {
        typename T::Item* item = T::nth(p->item_list, i);
        if (item->iter) {
            T::set_is_selected(item, FALSE);
            GtkTreeIter row = *item->iter;
            gtk_list_store_set(p->list_store, &row, kSelColumn, FALSE, -1);
        }
        g_object_unref(item);
    }
}

// Selecting a row marks it alone (unless the selection moved with a click on a mark).
template <class T>
void select_row(typename T::Widget* self, GtkTreeSelection* selection)
{
    auto* p = self->priv;
    if (p->in_toggle == 1) {
        p->in_toggle = 0;
        return;
    }
    GtkTreeIter iter{};
    if (!gtk_tree_selection_get_selected(selection, nullptr, &iter))
        return;
    int index = -1;
    typename T::Item* item = T::find_in_iter(p->item_list, &iter, &index);
    if (!item)
        return;
    clear_marks<T>(self);
    T::set_is_selected(item, TRUE);
    gtk_list_store_set(p->list_store, &iter, kSelColumn, TRUE, -1);
    g_object_unref(item);
    T::emit(self, index);
}

// Removes the marked rows and their items; stops with "删除失败" at one it cannot remove.
template <class T>
void remove_marked(typename T::Widget* self)
{
    auto* p = self->priv;
    while (typename T::Item* item = T::first_selected(p->item_list, nullptr)) {
        bool removed = false;
        GtkTreeIter row{};
        if (item->iter) {
            row = *item->iter;
            removed = T::remove_in_iter(p->item_list, &row);
        }
        g_object_unref(item);
        if (!removed) {
            main_alter("删除失败", GTK_BUTTONS_CLOSE);
            return;
        }
        gtk_list_store_remove(p->list_store, &row);
        T::emit(self, -1);
    }
}

// The item of the selected row (a new reference), or NULL.
template <class T>
typename T::Item* selected_item(typename T::Widget* self)
{
    GtkTreeIter iter{};
    if (!gtk_tree_selection_get_selected(self->priv->tree_selection, nullptr, &iter))
        return nullptr;
    return T::find_in_iter(self->priv->item_list, &iter, nullptr);
}

}  // namespace bp_def_rows
