// The list of file definitions of one editor page ("下发文件" or "开机脚本"): owns the page's
// items and mirrors them row for row in a six-column list, with check marks to pick items.
#pragma once

#include <gtk/gtk.h>

#include "bak-model.h"

G_BEGIN_DECLS

typedef enum {
    // These numbers are the store's column positions, so they must match the type list given to
    // gtk_list_store_new. The check mark must also agree with the column the shared row templates
    // use.
    BP_BAK_DEF_WIDGET_COL_IDX_SEL = 0,
    BP_BAK_DEF_WIDGET_COL_IDX_FROM = 1,
    BP_BAK_DEF_WIDGET_COL_IDX_TO = 2,
    BP_BAK_DEF_WIDGET_COL_IDX_UP = 3,
    BP_BAK_DEF_WIDGET_COL_IDX_DATETIME = 4,
    BP_BAK_DEF_WIDGET_COL_IDX_FORCE_OVERWRITE = 5,
} BpBakDefWidgetCOL_IDX;

GType bp_bak_def_widget_col_idx_get_type(void);
#define BP_TYPE_BAK_DEF_WIDGET_COL_IDX (bp_bak_def_widget_col_idx_get_type())

#define BP_TYPE_BAK_DEF_WIDGET (bp_bak_def_widget_get_type())
#define BP_BAK_DEF_WIDGET(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_BAK_DEF_WIDGET, BpBakDefWidget))
#define BP_IS_BAK_DEF_WIDGET(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_BAK_DEF_WIDGET))

typedef struct _BpBakDefWidget BpBakDefWidget;
typedef struct _BpBakDefWidgetClass BpBakDefWidgetClass;
typedef struct _BpBakDefWidgetPrivate BpBakDefWidgetPrivate;

struct _BpBakDefWidget {
    // The parent comes first so that a pointer to this struct is also a valid pointer to the
    // parent type.
    GtkScrolledWindow parent_instance;
    BpBakDefWidgetPrivate* priv;
};

struct _BpBakDefWidgetClass {
    GtkScrolledWindowClass parent_class;
};

GType bp_bak_def_widget_get_type(void);

BpBakDefWidget* bp_bak_def_widget_new(gboolean is_shl);
gboolean bp_bak_def_widget_add_item(BpBakDefWidget* self, BpBakDefItem* item);
// On success old_item remains in the list with new_item's contents. On refusal neither is changed.
gboolean bp_bak_def_widget_edit_item(BpBakDefWidget* self, BpBakDefItem* new_item, BpBakDefItem* old_item);
void bp_bak_def_widget_del_selected_items(BpBakDefWidget* self);
// Keeps the rows and only sets the deleted flag, so the marked definitions can still be saved.
void bp_bak_def_widget_mark_del_selected_items(BpBakDefWidget* self);
void bp_bak_def_widget_update_items_last_oper_time(BpBakDefWidget* self);
BpBakDefItemList* bp_bak_def_widget_get_items(BpBakDefWidget* self);
BpBakDefItem* bp_bak_def_widget_get_select_item(BpBakDefWidget* self);
guint bp_bak_def_widget_get_total_selections(BpBakDefWidget* self);
// May open a dialog and wait for an answer; old_item is not looked at.
gboolean bp_bak_def_widget_vaild_item(BpBakDefWidget* self, BpBakDefItem* item, BpBakDefItem* old_item);
void bp_bak_def_widget_clear_selection(BpBakDefWidget* self);
// Pass -1 as the index when no single row is meant.
void bp_bak_def_widget_emit_selection_changed(BpBakDefWidget* self, int index);

G_END_DECLS
