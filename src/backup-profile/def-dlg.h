// The dialog in which one file definition is entered or changed: source, target, and update,
// overwrite or (on the "下发文件" page) symbolic link. Created once per page and reused; run()
// lets the accept response through only for a form that can be stored.
#pragma once

#include <gtk/gtk.h>

#include "bak-model.h"

G_BEGIN_DECLS

#define BP_TYPE_DEF_DLG (bp_def_dlg_get_type())
#define BP_DEF_DLG(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_DEF_DLG, BpDefDlg))
#define BP_IS_DEF_DLG(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_DEF_DLG))

typedef struct _BpDefDlg BpDefDlg;
typedef struct _BpDefDlgClass BpDefDlgClass;
typedef struct _BpDefDlgPrivate BpDefDlgPrivate;

struct _BpDefDlg {
    GtkDialog parent_instance;
    BpDefDlgPrivate* priv;
};

struct _BpDefDlgClass {
    GtkDialogClass parent_class;
};

GType bp_def_dlg_get_type(void);

BpDefDlg* bp_def_dlg_new(gboolean is_shl, const char* title, GtkWindow* parent);
int bp_def_dlg_run(BpDefDlg* self, gboolean is_edit);
void bp_def_dlg_get_ndata(BpDefDlg* self, char** from_loc, char** to_loc, int* op);
void bp_def_dlg_set_ndata(BpDefDlg* self, const char* from_loc, const char* to_loc, int op);
void bp_def_dlg_clear_entries(BpDefDlg* self);
char* bp_def_dlg_get_from_location(BpDefDlg* self);
char* bp_def_dlg_get_to_location(BpDefDlg* self);
void bp_def_dlg_set_from_location(BpDefDlg* self, const char* val);
void bp_def_dlg_set_to_location(BpDefDlg* self, const char* val);
int bp_def_dlg_get_file_operation_type(BpDefDlg* self);
void bp_def_dlg_set_file_operation_type(BpDefDlg* self, int op);
void bp_def_dlg_update_ui(BpDefDlg* self, gboolean is_link);
void bp_def_dlg_on_jnt_toggled(BpDefDlg* self, GtkToggleButton* cb);
void bp_def_dlg_on_btns_clicked(BpDefDlg* self, GtkButton* btn);

G_END_DECLS
