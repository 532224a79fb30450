// The "路由设置" page: the profile's static routes row for row in a seven-column list, with
// check marks to pick routes, and the "删除默认路由" box that stands for the "rut,del" line.
#pragma once

#include <gtk/gtk.h>

#include "bak-model.h"

G_BEGIN_DECLS

typedef enum {
    BP_RUT_DEF_WIDGET_COL_IDX_SEL = 0,
    BP_RUT_DEF_WIDGET_COL_IDX_NAME = 1,
    BP_RUT_DEF_WIDGET_COL_IDX_ADDR = 2,
    BP_RUT_DEF_WIDGET_COL_IDX_MASK = 3,
    BP_RUT_DEF_WIDGET_COL_IDX_GW = 4,
    BP_RUT_DEF_WIDGET_COL_IDX_JUP = 5,
    BP_RUT_DEF_WIDGET_COL_IDX_NIC = 6,
} BpRutDefWidgetCOL_IDX;

GType bp_rut_def_widget_col_idx_get_type(void);
#define BP_TYPE_RUT_DEF_WIDGET_COL_IDX (bp_rut_def_widget_col_idx_get_type())

#define BP_TYPE_RUT_DEF_WIDGET (bp_rut_def_widget_get_type())
#define BP_RUT_DEF_WIDGET(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_RUT_DEF_WIDGET, BpRutDefWidget))
#define BP_IS_RUT_DEF_WIDGET(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_RUT_DEF_WIDGET))

typedef struct _BpRutDefWidget BpRutDefWidget;
typedef struct _BpRutDefWidgetClass BpRutDefWidgetClass;
typedef struct _BpRutDefWidgetPrivate BpRutDefWidgetPrivate;

struct _BpRutDefWidget {
    GtkVBox parent_instance;
    BpRutDefWidgetPrivate* priv;
};

struct _BpRutDefWidgetClass {
    GtkVBoxClass parent_class;
};

GType bp_rut_def_widget_get_type(void);

BpRutDefWidget* bp_rut_def_widget_new(void);
gboolean bp_rut_def_widget_add_item(BpRutDefWidget* self, BpRutDefItem* item);
gboolean bp_rut_def_widget_edit_item(BpRutDefWidget* self, BpRutDefItem* new_item, BpRutDefItem* old_item);
void bp_rut_def_widget_del_selected_items(BpRutDefWidget* self);
void bp_rut_def_widget_set_del_def_cb_active(BpRutDefWidget* self, gboolean active);
gboolean bp_rut_def_widget_get_del_def_cb_active(BpRutDefWidget* self);
BpRutDefItemList* bp_rut_def_widget_get_items(BpRutDefWidget* self);
BpRutDefItem* bp_rut_def_widget_get_select_item(BpRutDefWidget* self);
guint bp_rut_def_widget_get_total_selections(BpRutDefWidget* self);
gboolean bp_rut_def_widget_vaild_item(BpRutDefWidget* self, BpRutDefItem* item, BpRutDefItem* old_item);
void bp_rut_def_widget_clear_selection(BpRutDefWidget* self);
void bp_rut_def_widget_emit_selection_changed(BpRutDefWidget* self, int index);

G_END_DECLS
