// Loading the profile into the editor's pages and saving it back: the whole file is composed
// anew, written by the editing user to a scratch file of its own, and moved onto the profile
// with root rights, after which the symbolic link pass and the guest script apply it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "run-command.h"
#include "stayconf.h"

namespace {

bool exists(const char* path)
{
    return bp_FileTests(path, BP_FILE_TEST_TYPE_EXISTS);
}

// Shows nothing of the window while the long steps run, which handle no events.
void hide_main_window()
{
    if (main_s_main_window)
        gtk_widget_hide(GTK_WIDGET(main_s_main_window));
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    gdk_flush();
}

// Writes `content` to a new scratch file of a random name, created exclusively: a name that
// another user could plant or swap in the shared temporary directory would become root's
// profile. The scratch file's path, or "" (reported) when it could not be written.
std::string write_scratch(const std::string& content)
{
    char path[] = BP_SCRATCH_TEMPLATE;
    const int fd = g_mkstemp_full(path, O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "set contents [%s] failed : %d\n", path, errno);
        return {};
    }
    size_t done = 0;
    int error = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Written whole, it gets the mode a new file of this user gets, which the profile it
    // becomes has always had, so that other editing users can still read it.
    if (!error) {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0)
            error = errno;
    }
    if (close(fd) != 0 && !error)
        error = errno;
    if (error) {
        std::fprintf(stderr, "set contents [%s] failed : %d\n", path, error);
        unlink(path);
        return {};
    }
    return path;
}

// A scratch file that was not moved is removed: nothing else will read it.
void drop_scratch(const std::string& scratch, int move_status)
{
    if (!scratch.empty() && move_status != 0)
        unlink(scratch.c_str());
}

void forget(char* secret)
{
    if (secret) {
        volatile char* p = secret;
        while (*p)
            *p++ = '\0';
        g_free(secret);
    }
}

}  // namespace

void main_read(Main* self, const char* path)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(path != NULL);
    MainPrivate* p = self->priv;
    if (!exists(path)) {
        std::printf("open file  [%s] is not exist \n", path);
        return;
    }
    char* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, &error)) {
        std::fprintf(stderr, "open file [%s] failed : %d \n", path, error->code);
        g_error_free(error);
        return;
    }
    char** lines = g_strsplit(text, "\n", -1);
    g_free(text);
    for (char** l = lines; *l; ++l) {
        const char* line = *l;
        if (g_str_has_prefix(line, "version"))
            continue;
        if (g_str_has_prefix(line, "shl")) {
            if (BpBakDefItem* item = bp_bak_def_item_shl_scanf_string(line)) {
                bp_bak_def_widget_add_item(p->shell_widget, item);
                g_object_unref(item);
            }
        } else if (g_str_has_prefix(line, "lnk")) {
            if (BpBakDefItem* item = bp_bak_def_item_lnk_scanf_string(line)) {
                bp_bak_def_widget_add_item(p->link_widget, item);
                g_object_unref(item);
            }
        } else if (g_str_has_prefix(line, "rut,add")) {
            if (BpRutDefItem* item = bp_rut_def_item_scanf_string(line)) {
                bp_rut_def_widget_add_item(p->route_widget, item);
                g_object_unref(item);
            }
        } else if (g_str_has_prefix(line, "rut,del")) {
            bp_rut_def_widget_set_del_def_cb_active(p->route_widget, bp_rut_def_item_list_scanf_del_def_rut(line));
        }
    }
    g_strfreev(lines);
}

void main_save_imp(Main* self, char** out)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(out != NULL);
    MainPrivate* p = self->priv;
    GString* text = g_string_new("");
    auto append_line = [text](char* line) {
        g_string_append(text, line);
        g_string_append_c(text, '\n');
        g_free(line);
    };
    BpBakDefItemList* links = bp_bak_def_widget_get_items(p->link_widget);
    for (guint i = 0; i < bp_bak_def_item_list_length(links); ++i) {
        BpBakDefItem* item = bp_bak_def_item_list_nth_data(links, i);
        append_line(bp_bak_def_item_lnk_to_string(item));
        g_object_unref(item);
    }
    g_object_unref(links);
    BpRutDefItemList* routes = bp_rut_def_widget_get_items(p->route_widget);
    append_line(bp_rut_def_item_list_del_def_rut_to_string(routes));
    for (guint i = 0; i < bp_rut_def_item_list_length(routes); ++i) {
        BpRutDefItem* item = bp_rut_def_item_list_nth_data(routes, i);
        append_line(bp_rut_def_item_to_string(item));
        g_object_unref(item);
    }
    g_object_unref(routes);
    BpBakDefItemList* shells = bp_bak_def_widget_get_items(p->shell_widget);
    for (guint i = 0; i < bp_bak_def_item_list_length(shells); ++i) {
        BpBakDefItem* item = bp_bak_def_item_list_nth_data(shells, i);
        append_line(bp_bak_def_item_shl_to_string(item));
        g_object_unref(item);
    }
    g_object_unref(shells);
    *out = g_string_free(text, FALSE);
}

int main_string_index_of(const char* txt, gunichar c)
{
    g_return_val_if_fail(txt != NULL, -1);
    if (!g_utf8_validate(txt, -1, nullptr)) {
        const char* hit = c < 0x80 ? std::strchr(txt, static_cast<int>(c)) : nullptr;
        return hit ? static_cast<int>(hit - txt) : -1;
    }
    const char* hit = g_utf8_strchr(txt, -1, c);
    return hit ? static_cast<int>(g_utf8_pointer_to_offset(txt, hit)) : -1;
}

int main_get_cur_version(char** text)
{
    g_return_val_if_fail(text != NULL, 0);
    if (!*text || !**text)
        return 0;
    const char* nl = std::strchr(*text, '\n');
    if (!nl)
        return 0;
    char* first = g_strndup(*text, static_cast<gsize>(nl - *text));
    if (!std::strstr(first, "version")) {
        g_free(first);
        return 0;
    }
    char* rest = g_strdup(nl + 1);
    g_free(*text);
    *text = rest;
    g_strstrip(first);
    const char* comma = std::strchr(first, ',');
    const char* number = comma ? comma + 1 : first;
    while (g_ascii_isspace(*number))
        ++number;
    gint64 value = 0;
    const char* digits = number + ((*number == '+' || *number == '-') ? 1 : 0);
    if (g_ascii_isdigit(*digits))
        value = g_ascii_strtoll(number, nullptr, 10);
    g_free(first);
    // The next save writes one more: a counter at the top of the range stays there.
    if (value > INT_MAX - 1)
        value = INT_MAX - 1;
    if (value < INT_MIN)
        value = INT_MIN;
    return static_cast<int>(value);
}

gboolean main_inputdlg(char** out, const char* message, const char* title)
{
    g_return_val_if_fail(out != NULL, FALSE);
    *out = g_strdup("");
    GtkWindow* parent = main_get_main_window();
    GtkWidget* dlg = gtk_dialog_new_with_buttons(title, parent, GTK_DIALOG_MODAL, "确定", GTK_RESPONSE_ACCEPT,
                                                 "取消", GTK_RESPONSE_CANCEL, nullptr);
    if (parent)
        g_object_unref(parent);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    GtkWidget* table = gtk_table_new(2, 1, FALSE);
    GtkWidget* label = gtk_label_new(message);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    g_object_set(entry, "invisible-char", static_cast<guint>('*'), "invisible-char-set", TRUE, "caps-lock-warning",
                 TRUE, nullptr);
    gtk_table_attach_defaults(GTK_TABLE(table), label, 0, 1, 0, 1);
    gtk_table_attach_defaults(GTK_TABLE(table), entry, 0, 1, 1, 2);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dlg))), table, TRUE, TRUE, 0);
    gtk_widget_show_all(table);
    const int response = gtk_dialog_run(GTK_DIALOG(dlg));
    if (response == GTK_RESPONSE_ACCEPT) {
        forget(*out);
        *out = g_strstrip(g_strdup(gtk_entry_get_text(GTK_ENTRY(entry))));
    }
    // The entry's own copy of the password goes with it.
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    gtk_widget_destroy(dlg);
    return response == GTK_RESPONSE_ACCEPT;
}

void main_save(Main* self)
{
    g_return_if_fail(self != NULL);
    const char* profile = BP_PROFILE_PATH;
    char* composed = nullptr;
    main_save_imp(self, &composed);

    int version = 0;
    bool stored_unreadable = false;
    if (exists(profile)) {
        char* stored = nullptr;
        GError* error = nullptr;
        if (!g_file_get_contents(profile, &stored, nullptr, &error)) {
            std::fprintf(stderr, "open file [%s] failed : %d", profile, error->code);
            g_error_free(error);
            stored_unreadable = true;
        } else {
            version = main_get_cur_version(&stored);
            if (std::strcmp(stored, composed) == 0)
                std::printf("The content is same.\n");
            g_free(stored);
        }
    }

    // A profile that could not be read is not replaced: its definitions would be lost.
    std::string scratch;
    if (!stored_unreadable) {
        char* content = g_strdup_printf("version,%d\n%s", version + 1, composed);
        scratch = write_scratch(content);
        g_free(content);
    }
    g_free(composed);

    const bool script = exists(BP_GUESTCONFIG_PATH);
    const std::string exe = main_s_exe_path ? main_s_exe_path : "";
    if (getuid() == 0) {
        if (!scratch.empty()) {
            const int rc = bp_run_command({"/bin/mv", "-f", scratch, profile});
            std::printf("root save return  code  %d \n", rc);
            drop_scratch(scratch, rc);
        }
        if (script) {
            hide_main_window();
            std::printf("root it is backuping  \n");
            int rc = bp_run_command({exe, "--save_symlink"});
            std::printf("root finish  save_symlink return code %d\n", rc);
            rc = bp_run_command({BP_GUESTCONFIG_PATH, "backup"});
            std::printf("root finish  backup return code %d\n", rc);
        }
        std::fflush(stdout);
        return;
    }

    char* password = nullptr;
    if (!main_inputdlg(&password, "请输入用户密码", "保存配置")) {
        forget(password);
        drop_scratch(scratch, -1);
        return;
    }
    // The password reaches sudo on its standard input only: never a command line, the
    // environment or the output.
    std::string input = std::string(password) + "\n";
    forget(password);
    if (!scratch.empty()) {
        const int rc = bp_run_command({"/usr/bin/sudo", "-S", "/bin/mv", "-f", scratch, profile}, &input);
        std::printf("save return  code  %d \n", rc);
        drop_scratch(scratch, rc);
    }
    if (script) {
        hide_main_window();
        std::printf("it is backuping  \n");
        int rc = bp_run_command({"/usr/bin/sudo", "-S", exe, "--save_symlink"}, &input);
        std::printf("finish  save_symlink return code %d\n", rc);
        rc = bp_run_command({"/usr/bin/sudo", "-S", BP_GUESTCONFIG_PATH, "backup"}, &input);
        std::printf("finish  backup return code %d\n", rc);
    }
    std::fill(input.begin(), input.end(), '\0');
    std::fflush(stdout);
}
