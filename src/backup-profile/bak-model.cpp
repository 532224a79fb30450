/*
 * Holds the data behind the profile editor: file definitions, route definitions and the
 * reference-counted lists of both. Each definition converts to one comma-separated text line and
 * back, and Fields does the splitting for all the readers. Both list types forward to the List_ops
 * template, which finds an item by comparing the tree iterator stored in it with that of a row.
 * Lookups that return an item add a reference, which the caller must release. Text is written
 * without escaping, so bp_is_storable_value tells whether a value can survive the round trip.
 */
#include "bak-model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// ---- Enumerations ----

GType bp_file_operation_type_get_type(void)
{
    // The operation is registered as a flags type, not an enumeration, because the deleted bit is
    // combined with one of the other values.
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        // Must outlive the call, as GLib refers to the table from then on; the null entry ends it.
        static const GFlagsValue values[] = {
            {BP_FILE_OPERATION_TYPE_FOT_NULL, "BP_FILE_OPERATION_TYPE_FOT_NULL", "fot-null"},
            {BP_FILE_OPERATION_TYPE_FOT_Update, "BP_FILE_OPERATION_TYPE_FOT_Update", "fot-update"},
            {BP_FILE_OPERATION_TYPE_FOT_OverWrite, "BP_FILE_OPERATION_TYPE_FOT_OverWrite", "fot-overwrite"},
            {BP_FILE_OPERATION_TYPE_FOT_Symbolic, "BP_FILE_OPERATION_TYPE_FOT_Symbolic", "fot-symbolic"},
            {BP_FILE_OPERATION_TYPE_FOT_Deleted, "BP_FILE_OPERATION_TYPE_FOT_Deleted", "fot-deleted"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type_id, g_flags_register_static("BpFileOperationType", values));
    }
    return type_id;
}

GType bp_file_test_type_get_type(void)
{
    // Set once, by whichever thread gets here first; later calls return the stored id.
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        static const GEnumValue values[] = {
            {BP_FILE_TEST_TYPE_IS_DIR, "BP_FILE_TEST_TYPE_IS_DIR", "is-dir"},
            {BP_FILE_TEST_TYPE_EXISTS, "BP_FILE_TEST_TYPE_EXISTS", "exists"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type_id, g_enum_register_static("BpFileTestType", values));
    }
    return type_id;
}

// ---- Shared helpers ----

gboolean bp_FileTests(const char* filename, BpFileTestType test)
{
    g_return_val_if_fail(filename != NULL, FALSE);
    switch (test) {
    case BP_FILE_TEST_TYPE_IS_DIR: {
        struct stat st;
        // stat follows symbolic links, so a link to a directory counts as one. A missing or
        // unreachable path gives FALSE.
        return stat(filename, &st) == 0 && S_ISDIR(st.st_mode);
    }
    case BP_FILE_TEST_TYPE_EXISTS:
        // Also follows links: one whose target is gone does not exist by this test.
        return access(filename, F_OK) == 0;
    }
    // Reached for a value outside the enumeration.
    return FALSE;
}

gboolean bp_IsFileOperationType(int op, int flag)
{
    // The flag must be exactly one of the four bits. Zero has to be kept out because the mask test
    // below would hold for any op, and a combination is refused too. A wrong flag is a programming
    // error and ends the program.
    if (flag != BP_FILE_OPERATION_TYPE_FOT_Update && flag != BP_FILE_OPERATION_TYPE_FOT_OverWrite &&
        flag != BP_FILE_OPERATION_TYPE_FOT_Symbolic && flag != BP_FILE_OPERATION_TYPE_FOT_Deleted) {
        std::fprintf(stderr, "op[%d] is not Good value \n", flag);
        g_assert_not_reached();
    }
    // Other bits in op do not matter: an update that is also marked deleted answers yes to both
    // questions.
    return (op & flag) == flag;
}

char* bp_FileOperationType_tostr(int op)
{
    // The fallback covers an update as well as an op with no known bit.
    const char* base = "追加";
    if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Symbolic))
        base = "软链接";
    else if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_OverWrite))
        base = "覆盖";
    // Appended to whichever word was chosen, so a deleted link reads "软链接|标记删除". Both returns give
    // a new string that the caller frees with g_free.
    if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Deleted))
        return g_strconcat(base, "|标记删除", nullptr);
    return g_strdup(base);
}

gboolean bp_cmp_iter(const GtkTreeIter* a, const GtkTreeIter* b)
{
    g_return_val_if_fail(a != NULL, FALSE);
    g_return_val_if_fail(b != NULL, FALSE);
    // Compares identity, not content: two rows with the same text still differ. All four words
    // count, so an iterator with leftover values in unused words does not match.
    return a->stamp == b->stamp && a->user_data == b->user_data && a->user_data2 == b->user_data2 &&
           a->user_data3 == b->user_data3;
}

void bp_print_iter(const GtkTreeIter* iter)
{
    g_return_if_fail(iter != NULL);
    std::printf("st:%d , u0 %d ,u1 %d ,u2 %d", iter->stamp, GPOINTER_TO_INT(iter->user_data),
                GPOINTER_TO_INT(iter->user_data2), GPOINTER_TO_INT(iter->user_data3));
}

int bp_string_index_of(const char* rawstr, const char* needle)
{
    // The result counts characters, not bytes. Looking for "a" in "文a" compares at byte 0, steps
    // over the three bytes of the first character and matches at position 1, not 3.
    g_return_val_if_fail(rawstr != NULL, -1);
    g_return_val_if_fail(needle != NULL, -1);
    // Stepping is bounded by the end of the text: a hand-edited profile may hold bytes that
    // are not UTF-8, whose lead bytes would otherwise step past the end.
    const size_t raw_bytes = std::strlen(rawstr);
    // An empty needle matches at once and gives 0.
    const size_t needle_bytes = std::strlen(needle);
    const char* end = rawstr + raw_bytes;
    const char* p = rawstr;
    for (int pos = 0;; ++pos) {
        // Fewer bytes are left than the needle has. Checking this first also keeps memcmp inside
        // the text.
        if (static_cast<size_t>(end - p) < needle_bytes)
            return -1;
        if (std::memcmp(p, needle, needle_bytes) == 0)
            return pos;
        if (p == end)
            return -1;
        // Returns null when no further character starts before end; p then moves to end, and the
        // length check finishes the search.
        p = g_utf8_find_next_char(p, end);
        if (!p)
            p = end;
    }
}

namespace {

// The profile's readers split a line at every "," and trim each field (a line is not trimmed,
// so it must begin with its kind's word at the very first byte).
struct Fields {
    // Declared before count because members are initialized in this order, and count is computed
    // from parts.
    char** parts;
    guint count;

    // Empty fields are kept, so "a,,b" gives three parts and a value left blank does not shift
    // those after it. An empty line gives none.
    explicit Fields(const char* line) : parts(g_strsplit(line, ",", -1)), count(g_strv_length(parts))
    {
        // g_strstrip trims inside the string and returns the same pointer, so the array needs no
        // update.
        for (guint i = 0; i < count; ++i)
            g_strstrip(parts[i]);
    }
    ~Fields() { g_strfreev(parts); }
    // Copying is disabled because two objects would free the same array.
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;
    // There is no range check, so readers test count before they index.
    const char* operator[](guint i) const { return parts[i]; }
};

int lnk_op_from_text(const char* text)
{
    // Stays in place when no known word begins the text, and the line is still accepted.
    int op = BP_FILE_OPERATION_TYPE_FOT_NULL;
    if (g_str_has_prefix(text, "update"))
        op = BP_FILE_OPERATION_TYPE_FOT_Update;
    else if (g_str_has_prefix(text, "overwrite"))
        op = BP_FILE_OPERATION_TYPE_FOT_OverWrite;
    else if (g_str_has_prefix(text, "symbolic"))
        op = BP_FILE_OPERATION_TYPE_FOT_Symbolic;
    // The deleted mark is looked for at the end, independently of the word in front:
    // "overwrite|deleted" gives both bits, "overwrite" only one.
    if (g_str_has_suffix(text, "deleted"))
        op |= BP_FILE_OPERATION_TYPE_FOT_Deleted;
    return op;
}

char* lnk_op_to_text(int op)
{
    // The counterpart of lnk_op_from_text. An op with none of the three kinds is written as
    // "update".
    const char* base = "update";
    if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Update))
        base = "update";
    else if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_OverWrite))
        base = "overwrite";
    else if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Symbolic))
        base = "symbolic";
    // The text must end in "deleted", since the reader looks for it there.
    if (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Deleted))
        return g_strconcat(base, "|deleted", nullptr);
    return g_strdup(base);
}

GtkTreeIter* copy_iter(const GtkTreeIter* iter)
{
    // A null iterator stays null. The cast is needed only because the GTK function takes a pointer
    // to non-const.
    return iter ? gtk_tree_iter_copy(const_cast<GtkTreeIter*>(iter)) : nullptr;
}

// The operations both item lists share, over a GPtrArray holding one reference per element.
// Item types expose `iter` and a selected flag through the getter given.
template <typename Item, gboolean (*is_selected)(Item*)>
struct List_ops {
    // Returns an added reference, or null past the end, so a loop over the list must release each
    // item it gets.
    static Item* nth(GPtrArray* items, guint index)
    {
        if (index >= items->len)
            return nullptr;
        return static_cast<Item*>(g_object_ref(g_ptr_array_index(items, index)));
    }

    // Walks from the front and returns the first match, or -1. It takes no reference.
    static int find_idx(GPtrArray* items, const GtkTreeIter* iter)
    {
        for (guint i = 0; i < items->len; ++i) {
            Item* item = static_cast<Item*>(g_ptr_array_index(items, i));
            // Items never tied to a row have no iterator and are skipped.
            if (item->iter && bp_cmp_iter(item->iter, iter))
                return static_cast<int>(i);
        }
        return -1;
    }

    static Item* find(GPtrArray* items, const GtkTreeIter* iter, int* index)
    {
        const int i = find_idx(items, iter);
        // The index is optional and is set to -1 when nothing matches.
        if (index)
            *index = i;
        return i < 0 ? nullptr : static_cast<Item*>(g_object_ref(g_ptr_array_index(items, i)));
    }

    static gboolean remove(GPtrArray* items, const GtkTreeIter* iter)
    {
        // iter is not used after this search. It may therefore point into the very item whose
        // removal frees it.
        const int i = find_idx(items, iter);
        if (i < 0)
            return FALSE;
        const guint before = items->len;
        // Keeps the order of the remaining items, which must go on matching the rows. The array's
        // free function drops the list's reference.
        g_ptr_array_remove_index(items, static_cast<guint>(i));
        return items->len < before;
    }

    static guint total_selected(GPtrArray* items)
    {
        // Counted afresh on each call, so no stored total has to follow the marks.
        guint n = 0;
        for (guint i = 0; i < items->len; ++i)
            if (is_selected(static_cast<Item*>(g_ptr_array_index(items, i))))
                ++n;
        return n;
    }

    static Item* first_selected(GPtrArray* items, int* index)
    {
        for (guint i = 0; i < items->len; ++i) {
            Item* item = static_cast<Item*>(g_ptr_array_index(items, i));
            if (is_selected(item)) {
                if (index)
                    *index = static_cast<int>(i);
                // The caller owns this reference. The item also stays in the list and stays
                // marked, so a loop must clear the mark or remove the item to get any further.
                return static_cast<Item*>(g_object_ref(item));
            }
        }
        if (index)
            *index = -1;
        return nullptr;
    }
};

}  // namespace

// ---- BpBakDefItem ----

struct _BpBakDefItemPrivate {
    // The check mark. It lives in memory only and is not written to the profile line.
    gboolean is_selected;
};

G_DEFINE_TYPE_WITH_PRIVATE(BpBakDefItem, bp_bak_def_item, G_TYPE_OBJECT)

static void bp_bak_def_item_finalize(GObject* obj)
{
    BpBakDefItem* self = BP_BAK_DEF_ITEM(obj);
    // gtk_tree_iter_free is called only for an iterator that was set, while g_free accepts null
    // strings.
    if (self->iter)
        gtk_tree_iter_free(self->iter);
    g_free(self->from);
    g_free(self->to);
    G_OBJECT_CLASS(bp_bak_def_item_parent_class)->finalize(obj);
}

static void bp_bak_def_item_class_init(BpBakDefItemClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = bp_bak_def_item_finalize;
    // Filling the class slot makes the line format replaceable: a derived class can install its
    // own function here.
    klass->lnk_to_string = bp_bak_def_item_real_lnk_to_string;
}

static void bp_bak_def_item_init(BpBakDefItem* self)
{
    // The other fields start zeroed, so a new item has no iterator, no check mark and no force
    // flag.
    self->priv = static_cast<BpBakDefItemPrivate*>(bp_bak_def_item_get_instance_private(self));
}

BpBakDefItem* bp_bak_def_item_new(const char* from, const char* to, int op, gint64 last_oper_time)
{
    // Both paths are required, though either may be an empty string.
    g_return_val_if_fail(from != NULL, NULL);
    g_return_val_if_fail(to != NULL, NULL);
    BpBakDefItem* self = BP_BAK_DEF_ITEM(g_object_new(BP_TYPE_BAK_DEF_ITEM, nullptr));
    self->from = g_strdup(from);
    self->to = g_strdup(to);
    self->op = op;
    self->last_oper_time = last_oper_time;
    // Looks at the file system now, so is_dir describes the path as it is on this machine at this
    // moment.
    bp_bak_def_item_set_dir(self);
    return self;
}

void bp_bak_def_item_fill_by_other(BpBakDefItem* self, BpBakDefItem* other)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(other != NULL);
    // Filling an item from itself would change nothing, so the work is skipped.
    if (self == other)
        return;
    // The iterator is left out on purpose of the copy: self keeps its own row while its contents
    // change, which is what bp_bak_def_widget_edit_item relies on.
    self->priv->is_selected = other->priv->is_selected;
    // Both copies are made before the old strings are freed, so text shared between the two items
    // would still be readable.
    char* from = g_strdup(other->from);
    char* to = g_strdup(other->to);
    g_free(self->from);
    g_free(self->to);
    self->from = from;
    self->to = to;
    self->op = other->op;
    self->last_oper_time = other->last_oper_time;
    self->force_overwrite = other->force_overwrite;
    // The source path may have changed, so the directory flag is worked out again instead of
    // copied.
    bp_bak_def_item_set_dir(self);
}

void bp_bak_def_item_set_dir(BpBakDefItem* self)
{
    g_return_if_fail(self != NULL);
    // An item without a path counts as not being a directory. The flag is not refreshed by itself
    // and must be set again after from changes.
    self->is_dir = self->from && bp_FileTests(self->from, BP_FILE_TEST_TYPE_IS_DIR);
}

void bp_bak_def_item_set_last_oper_time_int64(BpBakDefItem* self, gint64 val)
{
    g_return_if_fail(self != NULL);
    self->last_oper_time = val;
}

gint64 bp_bak_def_item_get_last_oper_time_int64(BpBakDefItem* self)
{
    g_return_val_if_fail(self != NULL, 0);
    return self->last_oper_time;
}

void bp_bak_def_item_set_last_oper_time_dt(BpBakDefItem* self, const struct tm* val)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(val != NULL);
    // mktime normalizes the struct it is given, so it works on a copy and val stays as it was. The
    // fields are read as local time.
    struct tm copy = *val;
    self->last_oper_time = static_cast<gint64>(mktime(&copy));
}

void bp_bak_def_item_set_is_selected(BpBakDefItem* self, gboolean val)
{
    g_return_if_fail(self != NULL);
    self->priv->is_selected = val;
}

gboolean bp_bak_def_item_get_is_selected(BpBakDefItem* self)
{
    g_return_val_if_fail(self != NULL, FALSE);
    return self->priv->is_selected;
}

void bp_bak_def_item_set_force_overwrite(BpBakDefItem* self, gboolean val)
{
    g_return_if_fail(self != NULL);
    self->force_overwrite = val;
}

gboolean bp_bak_def_item_get_force_overwrite(BpBakDefItem* self)
{
    g_return_val_if_fail(self != NULL, FALSE);
    return self->force_overwrite;
}

void bp_bak_def_item_set_iter(BpBakDefItem* self, const GtkTreeIter* iter)
{
    g_return_if_fail(self != NULL);
    // Copied before the old one is freed, so the item's own iterator may be passed in. Null clears
    // the link to the row.
    GtkTreeIter* copy = copy_iter(iter);
    if (self->iter)
        gtk_tree_iter_free(self->iter);
    self->iter = copy;
}

char* bp_bak_def_item_lnk_to_string(BpBakDefItem* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    // Goes through the class slot, so a derived type's format is used where there is one.
    return BP_BAK_DEF_ITEM_GET_CLASS(self)->lnk_to_string(self);
}

char* bp_bak_def_item_real_lnk_to_string(BpBakDefItem* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    char* op_text = lnk_op_to_text(self->op);
    // The word comes from the last check of the disk, not from a line read earlier.
    const char* kind = self->is_dir ? "dir" : "file";
    char* line;
    // Updates and overwrites get seven fields, ending in a flag and a time. An update always
    // writes "true" as its flag, whatever force_overwrite holds.
    if (bp_IsFileOperationType(self->op, BP_FILE_OPERATION_TYPE_FOT_Update))
        line = g_strdup_printf("lnk,%s,%s,%s,%s,%s,%lld", kind, self->from, self->to, op_text, "true",
                               static_cast<long long>(self->last_oper_time));
    else if (bp_IsFileOperationType(self->op, BP_FILE_OPERATION_TYPE_FOT_OverWrite))
        line = g_strdup_printf("lnk,%s,%s,%s,%s,%s,%lld", kind, self->from, self->to, op_text,
                               self->force_overwrite ? "true" : "false",
                               static_cast<long long>(self->last_oper_time));
    else
        line = g_strdup_printf("lnk,%s,%s,%s,%s", kind, self->from, self->to, op_text);
    // The line holds its own copy of the word by now. The caller frees the line with g_free.
    g_free(op_text);
    return line;
}

char* bp_bak_def_item_shl_to_string(BpBakDefItem* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    // This form has no kind, flag or time, so those values do not come back when the line is read.
    return g_strdup_printf("shl,%s,%s,%s", self->from, self->to,
                           self->op == BP_FILE_OPERATION_TYPE_FOT_Update ? "update" : "overwrite");
}

BpBakDefItem* bp_bak_def_item_lnk_scanf_string(const char* line)
{
    g_return_val_if_fail(line != NULL, NULL);
    // Tested on the raw line before any splitting. Null is the answer both for another kind of
    // line and for a malformed one.
    if (!g_str_has_prefix(line, "lnk"))
        return nullptr;
    Fields f(line);
    // The two lengths match what bp_bak_def_item_real_lnk_to_string writes. A comma inside a path
    // changes the count and normally gets the line rejected.
    if (f.count != 5 && f.count != 7)
        return nullptr;
    const int op = lnk_op_from_text(f[4]);
    gboolean force = FALSE;
    gint64 time = 0;
    // For a link with seven fields the last two are ignored, and flag and time stay zero.
    if (f.count == 7 && (bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_OverWrite) ||
                         bp_IsFileOperationType(op, BP_FILE_OPERATION_TYPE_FOT_Update))) {
        force = std::strcmp(f[5], "true") == 0;
        // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Text that is not
        // a number gives 0.
        time = g_ascii_strtoll(f[6], nullptr, 0);
    }
    // The kind in f[1] is not used. The constructor checks the disk instead, so a line saying
    // "dir" yields is_dir FALSE if no such directory exists here.
    BpBakDefItem* item = bp_bak_def_item_new(f[2], f[3], op, 0);
    item->force_overwrite = force;
    item->last_oper_time = time;
    return item;
}

BpBakDefItem* bp_bak_def_item_shl_scanf_string(const char* line)
{
    g_return_val_if_fail(line != NULL, NULL);
    if (!g_str_has_prefix(line, "shl"))
        return nullptr;
    Fields f(line);
    if (f.count != 4)
        return nullptr;
    // Only the exact word "update" gives an update; any other text is taken as an overwrite.
    // "shl,/a,/b,update" splits into four fields, with the paths in f[1] and f[2].
    const int op = std::strcmp(f[3], "update") == 0 ? BP_FILE_OPERATION_TYPE_FOT_Update
                                                    : BP_FILE_OPERATION_TYPE_FOT_OverWrite;
    return bp_bak_def_item_new(f[1], f[2], op, 0);
}

// ---- BpBakDefItemList ----

struct _BpBakDefItemListPrivate {
    // Holds one reference for each entry, released by the array's free function.
    GPtrArray* items;
};

G_DEFINE_TYPE_WITH_PRIVATE(BpBakDefItemList, bp_bak_def_item_list, G_TYPE_OBJECT)

using Bak_list_ops = List_ops<BpBakDefItem, bp_bak_def_item_get_is_selected>;

static void bp_bak_def_item_list_finalize(GObject* obj)
{
    // Dropping the array releases its items as well. An item that someone else still references
    // lives on.
    g_ptr_array_unref(BP_BAK_DEF_ITEM_LIST(obj)->priv->items);
    G_OBJECT_CLASS(bp_bak_def_item_list_parent_class)->finalize(obj);
}

static void bp_bak_def_item_list_class_init(BpBakDefItemListClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = bp_bak_def_item_list_finalize;
}

static void bp_bak_def_item_list_init(BpBakDefItemList* self)
{
    self->priv = static_cast<BpBakDefItemListPrivate*>(bp_bak_def_item_list_get_instance_private(self));
    // Created here and not in the constructor function, so an instance made by g_object_new alone
    // has a usable array too.
    self->priv->items = g_ptr_array_new_with_free_func(g_object_unref);
}

BpBakDefItemList* bp_bak_def_item_list_new(void)
{
    return BP_BAK_DEF_ITEM_LIST(g_object_new(BP_TYPE_BAK_DEF_ITEM_LIST, nullptr));
}

guint bp_bak_def_item_list_length(BpBakDefItemList* self)
{
    g_return_val_if_fail(self != NULL, 0);
    return self->priv->items->len;
}

BpBakDefItem* bp_bak_def_item_list_nth_data(BpBakDefItemList* self, guint index)
{
    g_return_val_if_fail(self != NULL, NULL);
    return Bak_list_ops::nth(self->priv->items, index);
}

void bp_bak_def_item_list_append_val(BpBakDefItemList* self, BpBakDefItem* item)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(item != NULL);
    // The list takes its own reference and the caller keeps the one it had. The same item added
    // twice is listed twice.
    g_ptr_array_add(self->priv->items, g_object_ref(item));
}

void bp_bak_def_item_list_prepend_val(BpBakDefItemList* self, BpBakDefItem* item)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(item != NULL);
    // Shifts the existing items up by one, so indexes obtained earlier are no longer right.
    g_ptr_array_insert(self->priv->items, 0, g_object_ref(item));
}

BpBakDefItem* bp_bak_def_item_list_find_in_iter(BpBakDefItemList* self, const GtkTreeIter* iter, int* index)
{
    // Set before the argument checks, so the caller gets a defined index even when one of them
    // returns early.
    if (index)
        *index = -1;
    g_return_val_if_fail(self != NULL, NULL);
    g_return_val_if_fail(iter != NULL, NULL);
    return Bak_list_ops::find(self->priv->items, iter, index);
}

int bp_bak_def_item_list_find_in_iter_idx(BpBakDefItemList* self, const GtkTreeIter* iter)
{
    g_return_val_if_fail(self != NULL, -1);
    g_return_val_if_fail(iter != NULL, -1);
    return Bak_list_ops::find_idx(self->priv->items, iter);
}

gboolean bp_bak_def_item_list_remove_in_iter(BpBakDefItemList* self, const GtkTreeIter* iter)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(iter != NULL, FALSE);
    return Bak_list_ops::remove(self->priv->items, iter);
}

gboolean bp_bak_def_item_list_hide_in_iter(BpBakDefItemList* self, const GtkTreeIter* iter)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(iter != NULL, FALSE);
    // Hiding leaves the item in its place and only changes its flags, so positions stay valid and
    // the line is written with "|deleted".
    const int index = Bak_list_ops::find_idx(self->priv->items, iter);
    std::printf("hide_in_iter %d\n", index);
    if (index < 0)
        return FALSE;
    BpBakDefItem* item = static_cast<BpBakDefItem*>(g_ptr_array_index(self->priv->items, index));
    // Adds the bit without losing the kind of operation, and doing it twice has no further effect.
    // The row in the store is not touched; the caller has to update it.
    item->op |= BP_FILE_OPERATION_TYPE_FOT_Deleted;
    // Clearing the mark is what lets the loop in bp_bak_def_widget_mark_del_selected_items move
    // on.
    item->priv->is_selected = FALSE;
    return TRUE;
}

guint bp_bak_def_item_list_total_selected_number(BpBakDefItemList* self)
{
    g_return_val_if_fail(self != NULL, 0);
    return Bak_list_ops::total_selected(self->priv->items);
}

BpBakDefItem* bp_bak_def_item_list_get_first_selected_item(BpBakDefItemList* self, int* index)
{
    // Defined even if self turns out to be null.
    if (index)
        *index = -1;
    g_return_val_if_fail(self != NULL, NULL);
    return Bak_list_ops::first_selected(self->priv->items, index);
}

// ---- BpRutDefItem ----

struct _BpRutDefItemPrivate {
    // Kept in memory for the list on screen and absent from the text line.
    gboolean is_selected;
};

G_DEFINE_TYPE_WITH_PRIVATE(BpRutDefItem, bp_rut_def_item, G_TYPE_OBJECT)

static void bp_rut_def_item_finalize(GObject* obj)
{
    BpRutDefItem* self = BP_RUT_DEF_ITEM(obj);
    // Set only for items tied to a row, so it may be null here.
    if (self->iter)
        gtk_tree_iter_free(self->iter);
    g_free(self->name);
    g_free(self->addr);
    g_free(self->mask);
    g_free(self->gw);
    g_free(self->jup);
    g_free(self->nic);
    G_OBJECT_CLASS(bp_rut_def_item_parent_class)->finalize(obj);
}

static void bp_rut_def_item_class_init(BpRutDefItemClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = bp_rut_def_item_finalize;
}

static void bp_rut_def_item_init(BpRutDefItem* self)
{
    self->priv = static_cast<BpRutDefItemPrivate*>(bp_rut_def_item_get_instance_private(self));
}

BpRutDefItem* bp_rut_def_item_new(const char* name, const char* addr, const char* mask, const char* gw,
                                  const char* jup, const char* nic)
{
    // All six texts must be present; a value that is not used is passed as an empty string.
    g_return_val_if_fail(name != NULL, NULL);
    g_return_val_if_fail(addr != NULL, NULL);
    g_return_val_if_fail(mask != NULL, NULL);
    g_return_val_if_fail(gw != NULL, NULL);
    g_return_val_if_fail(jup != NULL, NULL);
    g_return_val_if_fail(nic != NULL, NULL);
    BpRutDefItem* self = BP_RUT_DEF_ITEM(g_object_new(BP_TYPE_RUT_DEF_ITEM, nullptr));
    self->name = g_strdup(name);
    self->addr = g_strdup(addr);
    self->mask = g_strdup(mask);
    self->gw = g_strdup(gw);
    self->jup = g_strdup(jup);
    self->nic = g_strdup(nic);
    return self;
}

static void replace_string(char** field, const char* val)
{
    // The new copy is made first, so val may be the field's own current text.
    char* copy = g_strdup(val);
    g_free(*field);
    *field = copy;
}

void bp_rut_def_item_fill_by_other(BpRutDefItem* self, BpRutDefItem* other)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(other != NULL);
    if (self == other)
        return;
    // As with file definitions, the iterator is not copied and self stays tied to its own row.
    self->priv->is_selected = other->priv->is_selected;
    replace_string(&self->name, other->name);
    replace_string(&self->addr, other->addr);
    replace_string(&self->mask, other->mask);
    replace_string(&self->gw, other->gw);
    replace_string(&self->jup, other->jup);
    replace_string(&self->nic, other->nic);
}

void bp_rut_def_item_set_is_selected(BpRutDefItem* self, gboolean val)
{
    g_return_if_fail(self != NULL);
    self->priv->is_selected = val;
}

gboolean bp_rut_def_item_get_is_selected(BpRutDefItem* self)
{
    g_return_val_if_fail(self != NULL, FALSE);
    return self->priv->is_selected;
}

void bp_rut_def_item_set_iter(BpRutDefItem* self, const GtkTreeIter* iter)
{
    g_return_if_fail(self != NULL);
    // The same order as for file items: copy first, then free, which allows the item's own
    // iterator as the argument.
    GtkTreeIter* copy = copy_iter(iter);
    if (self->iter)
        gtk_tree_iter_free(self->iter);
    self->iter = copy;
}

char* bp_rut_def_item_to_string(BpRutDefItem* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    // Always eight fields, counting the two leading words. An empty value leaves two commas side
    // by side and still holds its place.
    return g_strdup_printf("rut,add,%s,%s,%s,%s,%s,%s", self->name, self->addr, self->mask, self->gw, self->jup,
                           self->nic);
}

BpRutDefItem* bp_rut_def_item_scanf_string(const char* line)
{
    g_return_val_if_fail(line != NULL, NULL);
    // Matched before trimming, so the words must be joined by a bare comma: "rut, add" is refused.
    if (!g_str_has_prefix(line, "rut,add"))
        return nullptr;
    Fields f(line);
    if (f.count != 8)
        return nullptr;
    // f[0] and f[1] are the two leading words, so the values start at f[2], in the order
    // bp_rut_def_item_to_string writes them.
    return bp_rut_def_item_new(f[2], f[3], f[4], f[5], f[6], f[7]);
}

// ---- BpRutDefItemList ----

struct _BpRutDefItemListPrivate {
    GPtrArray* items;
    // One setting for the whole list, saved as a line of its own and not with any route.
    gboolean del_def_rut;
};

G_DEFINE_TYPE_WITH_PRIVATE(BpRutDefItemList, bp_rut_def_item_list, G_TYPE_OBJECT)

using Rut_list_ops = List_ops<BpRutDefItem, bp_rut_def_item_get_is_selected>;

static void bp_rut_def_item_list_finalize(GObject* obj)
{
    g_ptr_array_unref(BP_RUT_DEF_ITEM_LIST(obj)->priv->items);
    G_OBJECT_CLASS(bp_rut_def_item_list_parent_class)->finalize(obj);
}

static void bp_rut_def_item_list_class_init(BpRutDefItemListClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = bp_rut_def_item_list_finalize;
}

static void bp_rut_def_item_list_init(BpRutDefItemList* self)
{
    self->priv = static_cast<BpRutDefItemListPrivate*>(bp_rut_def_item_list_get_instance_private(self));
    self->priv->items = g_ptr_array_new_with_free_func(g_object_unref);
    // Starts as TRUE, the same answer bp_rut_def_item_list_scanf_del_def_rut gives for a line
    // without the setting.
    self->priv->del_def_rut = TRUE;
}

BpRutDefItemList* bp_rut_def_item_list_new(void)
{
    return BP_RUT_DEF_ITEM_LIST(g_object_new(BP_TYPE_RUT_DEF_ITEM_LIST, nullptr));
}

guint bp_rut_def_item_list_length(BpRutDefItemList* self)
{
    g_return_val_if_fail(self != NULL, 0);
    return self->priv->items->len;
}

BpRutDefItem* bp_rut_def_item_list_nth_data(BpRutDefItemList* self, guint index)
{
    g_return_val_if_fail(self != NULL, NULL);
    return Rut_list_ops::nth(self->priv->items, index);
}

void bp_rut_def_item_list_append_val(BpRutDefItemList* self, BpRutDefItem* item)
{
    g_return_if_fail(self != NULL);
    g_return_if_fail(item != NULL);
    // Adds a reference for the list; the caller still has to release its own.
    g_ptr_array_add(self->priv->items, g_object_ref(item));
}

BpRutDefItem* bp_rut_def_item_list_find_in_iter(BpRutDefItemList* self, const GtkTreeIter* iter, int* index)
{
    if (index)
        *index = -1;
    g_return_val_if_fail(self != NULL, NULL);
    g_return_val_if_fail(iter != NULL, NULL);
    return Rut_list_ops::find(self->priv->items, iter, index);
}

int bp_rut_def_item_list_find_in_iter_idx(BpRutDefItemList* self, const GtkTreeIter* iter)
{
    g_return_val_if_fail(self != NULL, -1);
    g_return_val_if_fail(iter != NULL, -1);
    return Rut_list_ops::find_idx(self->priv->items, iter);
}

gboolean bp_rut_def_item_list_remove_in_iter(BpRutDefItemList* self, const GtkTreeIter* iter)
{
    g_return_val_if_fail(self != NULL, FALSE);
    g_return_val_if_fail(iter != NULL, FALSE);
    // Removes only the item; a row on screen has to be removed separately.
    return Rut_list_ops::remove(self->priv->items, iter);
}

guint bp_rut_def_item_list_total_selected_number(BpRutDefItemList* self)
{
    g_return_val_if_fail(self != NULL, 0);
    return Rut_list_ops::total_selected(self->priv->items);
}

BpRutDefItem* bp_rut_def_item_list_get_first_selected_item(BpRutDefItemList* self, int* index)
{
    if (index)
        *index = -1;
    g_return_val_if_fail(self != NULL, NULL);
    return Rut_list_ops::first_selected(self->priv->items, index);
}

void bp_rut_def_item_list_set_del_def_rut(BpRutDefItemList* self, gboolean val)
{
    g_return_if_fail(self != NULL);
    self->priv->del_def_rut = val;
}

gboolean bp_rut_def_item_list_get_del_def_rut(BpRutDefItemList* self)
{
    g_return_val_if_fail(self != NULL, FALSE);
    return self->priv->del_def_rut;
}

char* bp_rut_def_item_list_del_def_rut_to_string(BpRutDefItemList* self)
{
    g_return_val_if_fail(self != NULL, NULL);
    // Writes "rut,del,yes" or "rut,del,no", the two forms its reader understands. The caller frees
    // the string.
    return g_strdup_printf("rut,del,%s", self->priv->del_def_rut ? "yes" : "no");
}

gboolean bp_rut_def_item_list_scanf_del_def_rut(const char* line)
{
    g_return_val_if_fail(line != NULL, FALSE);
    // TRUE is also the answer for a line of another kind. The result alone does not show whether
    // the setting was present, so a caller going through many lines should check the prefix before
    // storing it.
    if (!g_str_has_prefix(line, "rut,del"))
        return TRUE;
    Fields f(line);
    // "rut,del" without a value has two fields and falls back to TRUE as well.
    if (f.count != 3)
        return TRUE;
    // With three fields only "yes" gives TRUE, so "no" and any other word give FALSE.
    return std::strcmp(f[2], "yes") == 0;
}

gboolean bp_is_storable_value(const char* value)
{
    g_return_val_if_fail(value != NULL, FALSE);
    // A comma would split the value into two fields and a line break would cut the line in two. An
    // empty value passes. So do blanks at either end, but Fields trims them, and " a" comes back
    // as "a".
    return std::strpbrk(value, ",\r\n") == nullptr;
}
