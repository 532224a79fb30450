// The main window's button bar: three page buttons working as a radio group and the edit,
// delete and add buttons, every relevant click turned into one "sig-btn-clicked".
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

typedef enum {
    BP_CONTROL_WIDGET_BTN_TYPE_Link = 0,
    BP_CONTROL_WIDGET_BTN_TYPE_Route = 1,
    BP_CONTROL_WIDGET_BTN_TYPE_Shell = 2,
    BP_CONTROL_WIDGET_BTN_TYPE_Edt = 3,
    BP_CONTROL_WIDGET_BTN_TYPE_Del = 4,
    BP_CONTROL_WIDGET_BTN_TYPE_Add = 5,
    BP_CONTROL_WIDGET_BTN_TYPE_BTNULL = 6,
} BpControlWidgetBtnType;

GType bp_control_widget_btn_type_get_type(void);
#define BP_TYPE_CONTROL_WIDGET_BTN_TYPE (bp_control_widget_btn_type_get_type())

#define BP_TYPE_CONTROL_WIDGET (bp_control_widget_get_type())
#define BP_CONTROL_WIDGET(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_CONTROL_WIDGET, BpControlWidget))
#define BP_IS_CONTROL_WIDGET(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_CONTROL_WIDGET))

typedef struct _BpControlWidget BpControlWidget;
typedef struct _BpControlWidgetClass BpControlWidgetClass;
typedef struct _BpControlWidgetPrivate BpControlWidgetPrivate;

struct _BpControlWidget {
    GtkHBox parent_instance;
    BpControlWidgetPrivate* priv;
};

struct _BpControlWidgetClass {
    GtkHBoxClass parent_class;
};

GType bp_control_widget_get_type(void);

BpControlWidget* bp_control_widget_new(void);
// Presses the page button of `index` (0-2) and releases the other two.
void bp_control_widget_togle_btns(BpControlWidget* self, int index);
void bp_control_widget_on_btn_clicked(BpControlWidget* self, GtkButton* btn);

G_END_DECLS
