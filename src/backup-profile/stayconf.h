// The editor's process-wide pieces: the registry of the main window with the one message box
// that every page and dialog reports through, and the symbolic link pass that a save runs with
// root rights ("--save_symlink").
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "bak-def-widget.h"
#include "bak-model.h"
#include "control-widget.h"
#include "def-dlg.h"
#include "rut-def-widget.h"
#include "rut-dlg.h"

// The profile file the editor and the pass work on.
#define BP_PROFILE_PATH "/etc/.stayconf.ini"
// The script that applies a saved profile on the client, run as root with "backup".
#define BP_GUESTCONFIG_PATH "/usr/bin/guestconfig.sh"
// Where a save writes its scratch file: "stayconf." and six random characters.
#define BP_SCRATCH_TEMPLATE "/tmp/stayconf.XXXXXX"

// ---- Main: the editor's window, its pages and dialogs ----

G_BEGIN_DECLS

#define TYPE_MAIN (main_get_type())
#define MAIN(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TYPE_MAIN, Main))

typedef struct _Main Main;
typedef struct _MainClass MainClass;
typedef struct _MainPrivate MainPrivate;

struct _Main {
    GObject parent_instance;
    MainPrivate* priv;
    GtkWindow* window;
};

struct _MainClass {
    GObjectClass parent_class;
};

// Laid open for the editor's tests, which drive the pages and dialogs of a real window.
struct _MainPrivate {
    GtkVBox* main_box;
    GtkHBox* stack_box;
    BpControlWidget* control;
    BpBakDefWidget* link_widget;
    BpRutDefWidget* route_widget;
    BpBakDefWidget* shell_widget;
    GtkWidget* pages[3];
    int cur_page;
    BpDefDlg* link_dlg;
    BpDefDlg* shell_dlg;
    BpRutDlg* route_dlg;
    GdkPixbuf* icon_pixbuf;
    GdkPixbuf* ribbon_pixbuf;
    GtkHBox* banner_box;
    GtkImage* ribbon_image;
};

GType main_get_type(void);

// The program's own path, by which a save starts the symbolic link pass.
extern char* main_s_exe_path;

// The program: the symbolic link pass when any word is "--save_symlink", else the editor.
int main_main(int argc, char** argv);
// A new editor: its window built, shown and loaded from the profile (not yet registered).
Main* main_new(void);
void main_init_dlgs(Main* self);
void main_show_stack_page(Main* self, int index);
void main_on_btns_clicked(Main* self, BpControlWidgetBtnType type);

// ---- Profile load and save ----

// Fills the pages from the profile at `profile` (BP_PROFILE_PATH in the program).
void main_read(Main* self, const char* profile = BP_PROFILE_PATH);
// The profile text composed from the three pages, without its version line (a new string).
void main_save_imp(Main* self, char** out);
// The save counter of a profile text; a first line holding "version" is removed from *text.
int main_get_cur_version(char** text);
// Character position of the first `c` in `txt`, -1 when absent.
int main_string_index_of(const char* txt, gunichar c);
// The whole save: scratch file, move with root rights, symbolic link pass, guest script.
void main_save(Main* self);
// Asks for a hidden text; true when confirmed, *out then the text without surrounding blanks
// (empty otherwise; a new string either way).
gboolean main_inputdlg(char** out, const char* message, const char* title);

G_END_DECLS

// The registered main window, holding a reference of its own; NULL until the editor registers
// its window (and for the whole run of the symbolic link pass).
extern GtkWindow* main_s_main_window;

// Registers `window` (NULL unregisters), taking a reference and dropping the previous one.
void main_set_main_window(GtkWindow* window);
// The registered main window as a new reference, or NULL.
GtkWindow* main_get_main_window(void);
// A modal warning box on the main window showing `text` literally, run to its answer. With no
// window registered nothing is shown and the answer is Yes (GTK_RESPONSE_YES, -8).
int main_alter(const char* text, GtkButtonsType buttons);

// ---- Symbolic link pass ----

// The whole pass over the profile at `profile` (BP_PROFILE_PATH in the program).
void main_save_symbolic_dir(const char* profile = BP_PROFILE_PATH);
// Carries out one symbolic definition: `to` becomes a link to `from`.
void main_build_symlink(BpBakDefItem* item);
// 0 when the link at the item's `to` pointing to its `from` was made, -1 otherwise.
int main_build_symlink_imp(BpBakDefItem* item);
// Renames `filename` aside to the first free "<filename>.bak_<N>", N < 1000; the new name, or
// the empty text when none was free or the path is refused.
std::string main_backup_file(const char* filename);
// Moves `from_fn` onto `to_fn`, setting aside what stood at `to_fn`; true when the path now
// stands at `to_fn`.
bool main_move_file_force(const char* from_fn, const char* to_fn);
// Replaces the symbolic link `link` by a recursive copy of what it points at.
void main_restore_del_symlink(const char* link);
