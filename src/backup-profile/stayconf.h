// The editor's process-wide pieces: the registry of the main window with the one message box
// that every page and dialog reports through, and the symbolic link pass that a save runs with
// root rights ("--save_symlink").
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "bak-model.h"

// The profile file the editor and the pass work on.
#define BP_PROFILE_PATH "/etc/.stayconf.ini"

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
