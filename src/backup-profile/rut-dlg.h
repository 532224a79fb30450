// The dialog in which one static route is entered or changed; the interface is picked from the
// host's network interfaces. Created once and reused; run() lets the accept response through
// only when the required fields are filled.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define BP_TYPE_RUT_DLG (bp_rut_dlg_get_type())
#define BP_RUT_DLG(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_RUT_DLG, BpRutDlg))
#define BP_IS_RUT_DLG(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_RUT_DLG))

typedef struct _BpRutDlg BpRutDlg;
typedef struct _BpRutDlgClass BpRutDlgClass;
typedef struct _BpRutDlgPrivate BpRutDlgPrivate;

struct _BpRutDlg {
    GtkDialog parent_instance;
    BpRutDlgPrivate* priv;
};

struct _BpRutDlgClass {
    GtkDialogClass parent_class;
};

GType bp_rut_dlg_get_type(void);

BpRutDlg* bp_rut_dlg_new(const char* title, GtkWindow* parent);
int bp_rut_dlg_run(BpRutDlg* self);
void bp_rut_dlg_get_ndata(BpRutDlg* self, char** name, char** addr, char** mask, char** gawy, char** jump,
                          char** nic);
void bp_rut_dlg_set_ndata(BpRutDlg* self, const char* name, const char* addr, const char* mask, const char* gawy,
                          const char* jump, const char* nic);
void bp_rut_dlg_clear_entries(BpRutDlg* self);
// The host's interfaces from "/proc/net/dev" in file order, loopback ("lo...") left out;
// false when the file cannot be read. `nics` receives a new list of new strings.
gboolean bp_rut_dlg_get_nics(GList** nics);
void bp_rut_dlg_attach_signals(BpRutDlg* cw);

G_END_DECLS
