// The symbolic link pass: runs as root on paths taken from the profile, so every outside
// command gets an argument vector (no shell reads a path) and the destructive steps refuse the
// root directory however it is spelled.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run-command.h"
#include "stayconf.h"

namespace {

std::string render(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& a : args) {
        if (!out.empty())
            out += ' ';
        char* quoted = g_shell_quote(a.c_str());
        out += quoted;
        g_free(quoted);
    }
    return out;
}

bool exists(const char* path)
{
    return bp_FileTests(path, BP_FILE_TEST_TYPE_EXISTS);
}

bool is_symlink(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// True for the empty path and for any spelling of "/" ("//", "/.", "/a/..", "." run from "/"),
// decided on the text alone so that nothing on disk can steer it.
bool is_empty_or_root(const char* path)
{
    if (!path || !*path)
        return true;
    std::string full = path;
    if (full[0] != '/') {
        char* cwd = g_get_current_dir();
        full = std::string(cwd) + "/" + full;
        g_free(cwd);
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t next = full.find('/', pos);
        if (next == std::string::npos)
            next = full.size();
        const std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    return parts.empty();
}

bool refuse(const char* what, const char* path)
{
    if (!is_empty_or_root(path))
        return false;
    std::fprintf(stderr, "%s: refusing the path [%s] (empty or the root directory) \n", what, path ? path : "");
    return true;
}

std::string drop_final_slash(const char* path)
{
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

}  // namespace

std::string main_backup_file(const char* filename)
{
    g_return_val_if_fail(filename != NULL, std::string());
    if (refuse("backup_file", filename))
        return {};
    for (int n = 0; n < 1000; ++n) {
        char* name = g_strdup_printf("%s.bak_%d", filename, n);
        std::string candidate = name;
        g_free(name);
        // A dangling link still occupies the name: "mv -f" would replace it.
        if (exists(candidate.c_str()) || is_symlink(candidate.c_str()))
            continue;
        const int rc = bp_run_command({"/bin/mv", "-f", filename, candidate});
        if (rc == 0)
            return candidate;
        std::fprintf(stderr, "rename from %s to  %s  failed ,return code  %d \n", filename, candidate.c_str(), rc);
    }
    std::fprintf(stderr, "can not  assign  a temp name for  %s \n", filename);
    return {};
}

bool main_move_file_force(const char* from_fn, const char* to_fn)
{
    g_return_val_if_fail(from_fn != NULL, false);
    g_return_val_if_fail(to_fn != NULL, false);
    if (refuse("move_file_force", from_fn) || refuse("move_file_force", to_fn))
        return false;
    const std::string from = drop_final_slash(from_fn);
    const std::string to = drop_final_slash(to_fn);
    // What stood at the target is set aside, never removed: the pass runs unattended as root
    // and the storage path may hold data that no other copy has.
    if (exists(to.c_str()) || is_symlink(to.c_str())) {
        if (main_backup_file(to.c_str()).empty()) {
            std::fprintf(stderr, "remove  file %s failed \n", to.c_str());
            return false;
        }
    }
    if (bp_run_command({"/bin/mv", from, to}) != 0) {
        std::fprintf(stderr, "move file  from  %s  to %s failed \n", from.c_str(), to.c_str());
        return false;
    }
    return true;
}

int main_build_symlink_imp(BpBakDefItem* item)
{
    g_return_val_if_fail(item != NULL, -1);
    if (symlink(item->from, item->to) == 0) {
        std::printf("symlink %s ok  , source dir is %s  target dir is %s .\n", item->to, item->from, item->to);
        return 0;
    }
    std::fprintf(stderr, "symlink %s failed , the return code is %d .\n", item->to, -1);
    return -1;
}

void main_build_symlink(BpBakDefItem* item)
{
    g_return_if_fail(item != NULL);
    if (!bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_Symbolic) ||
        bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_Deleted))
        return;
    const char* link = item->to;
    const char* storage = item->from;

    if (is_symlink(link)) {
        GError* error = nullptr;
        char* content = g_file_read_link(link, &error);
        if (!content) {
            std::fprintf(stderr, "read_link failed , the error code  %d \n", error->code);
            g_error_free(error);
            return;
        }
        if (std::strcmp(content, storage) == 0) {
            std::printf("%s is  already a symlink ,the target is %s .\n", link, content);
            g_free(content);
            return;
        }
        if (unlink(link) != 0) {
            std::fprintf(stderr, "%s is  already a symlink ,the target is %s .\n", link, content);
            std::fprintf(stderr, "remove %s failed , the return code is %d .\n", link, -1);
            g_free(content);
            return;
        }
        g_free(content);
        main_build_symlink_imp(item);
        return;
    }

    struct stat st;
    const bool present = stat(link, &st) == 0;
    if (present && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "unknow file type,cat not  build symlink \n");
        return;
    }
    bool moved = false;
    if (!present) {
        std::printf("source file [%s] is not exists \n", link);
        // Only the parents are wanted: the link itself takes the last component.
        if (g_mkdir_with_parents(link, 0775) == 0)
            rmdir(link);
    } else {
        const std::string aside = main_backup_file(link);
        if (!aside.empty()) {
            std::printf("move force  %s  to %s \n", aside.c_str(), storage);
            if (!main_move_file_force(aside.c_str(), storage))
                return;
            moved = true;
        }
    }
    if (main_build_symlink_imp(item) != 0 && moved) {
        const bool back = main_move_file_force(storage, link);
        std::fprintf(stderr,
                     "build symlink failed ,so  reback the file ,move  %s to %s (is already exists) ,and it "
                     "reback is %s \n",
                     storage, link, back ? "true" : "false");
    }
}

void main_restore_del_symlink(const char* link_arg)
{
    g_return_if_fail(link_arg != NULL);
    if (refuse("restore_del_symlink", link_arg))
        return;
    // "rm -rf" on "link/" would act on the directory behind the link, not on the link.
    const std::string link_path = drop_final_slash(link_arg);
    const char* link = link_path.c_str();
    if (!exists(link)) {
        std::fprintf(stderr, "symlink %s is not exist \n", link);
        return;
    }
    if (!is_symlink(link)) {
        std::fprintf(stderr, "file %s is not symlink \n", link);
        return;
    }
    GError* error = nullptr;
    char* content = g_file_read_link(link, &error);
    if (!content) {
        std::fprintf(stderr, "restore_del_symlink:read link failed ,message %s\n", error->message);
        g_error_free(error);
        return;
    }
    // A relative link points from its own directory, not from ours.
    std::string target = content;
    g_free(content);
    if (!g_path_is_absolute(target.c_str())) {
        char* dir = g_path_get_dirname(link);
        target = std::string(dir) + "/" + target;
        g_free(dir);
    }
    if (!exists(target.c_str())) {
        std::fprintf(stderr, "symlink target %s is not exist", target.c_str());
        return;
    }
    if (std::strcmp(link, "/") == 0) {
        std::fprintf(stderr, "rm / is not be allow ,so return\n");
        return;
    }
    const std::vector<std::string> rm = {"/bin/rm", "-rf", link};
    const std::vector<std::string> cp = {"/bin/cp", "-r", target, link};
    std::string rendering = render(rm);
    int rc = bp_run_command(rm);
    if (rc == 0) {
        rendering += " && " + render(cp);
        rc = bp_run_command(cp);
    }
    std::fprintf(stderr, "execute  [%s]  return code %d \n", rendering.c_str(), rc);
}

void main_save_symbolic_dir(const char* profile)
{
    g_return_if_fail(profile != NULL);
    if (!exists(profile)) {
        std::printf("open file  [%s] is not exist \n", profile);
        return;
    }
    char* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(profile, &text, nullptr, &error)) {
        std::fprintf(stderr, "open file [%s] failed : %s \n", profile, error->message);
        g_error_free(error);
        return;
    }
    // Split by hand: g_strsplit searches the rest of the text again for every line.
    const std::string whole(text);
    g_free(text);
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t nl = whole.find('\n', start);
        const std::string piece = whole.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        bool drop = false;
        if (g_str_has_prefix(piece.c_str(), "lnk")) {
            if (BpBakDefItem* item = bp_bak_def_item_lnk_scanf_string(piece.c_str())) {
                const bool deleted = bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_Deleted);
                if (bp_IsFileOperationType(item->op, BP_FILE_OPERATION_TYPE_FOT_Symbolic)) {
                    if (deleted)
                        main_restore_del_symlink(item->to);
                    else
                        main_build_symlink(item);
                }
                drop = deleted;
                g_object_unref(item);
            }
        }
        if (!drop) {
            if (!out.empty())
                out += '\n';
            out += piece;
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }

    // Replaced through a scratch file and a rename, keeping the profile's mode.
    struct stat st;
    const int mode = stat(profile, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0644;
    if (!g_file_set_contents_full(profile, out.data(), static_cast<gssize>(out.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                  mode, &error)) {
        std::fprintf(stderr, "open file [%s] failed : %s \n", profile, error->message);
        g_error_free(error);
    }
}
