// The backup profile's definitions as objects: file distribution and boot-script definitions
// (BpBakDefItem), static routes (BpRutDefItem), their ordered lists, and the small helpers the
// editor's widgets and the symbolic link pass share. One profile line becomes one object and an
// object writes back one line; the profile file as a whole is read and written elsewhere.
#pragma once

#include <glib-object.h>
#include <gtk/gtk.h>
#include <time.h>

G_BEGIN_DECLS

// ---- Enumerations ----

typedef enum {
    BP_FILE_OPERATION_TYPE_FOT_NULL = 0,
    BP_FILE_OPERATION_TYPE_FOT_Update = 1,
    BP_FILE_OPERATION_TYPE_FOT_OverWrite = 2,
    BP_FILE_OPERATION_TYPE_FOT_Symbolic = 4,
    BP_FILE_OPERATION_TYPE_FOT_Deleted = 8,
} BpFileOperationType;

typedef enum {
    BP_FILE_TEST_TYPE_IS_DIR = 0,
    BP_FILE_TEST_TYPE_EXISTS = 1,
} BpFileTestType;

GType bp_file_operation_type_get_type(void);
GType bp_file_test_type_get_type(void);
#define BP_TYPE_FILE_OPERATION_TYPE (bp_file_operation_type_get_type())
#define BP_TYPE_FILE_TEST_TYPE (bp_file_test_type_get_type())

// ---- Shared helpers ----

gboolean bp_FileTests(const char* filename, BpFileTestType test);
// Every bit of `flag` set in `op`. `flag` must be one of the four single flags: anything else
// is a programming error and stops the program.
gboolean bp_IsFileOperationType(int op, int flag);
// The display text of an operation ("追加", "覆盖", "软链接", with "|标记删除" when deleted).
char* bp_FileOperationType_tostr(int op);
gboolean bp_cmp_iter(const GtkTreeIter* a, const GtkTreeIter* b);
void bp_print_iter(const GtkTreeIter* iter);
// Position in characters (not bytes) of the first `needle` in `rawstr`; 0 for an empty needle,
// -1 when absent.
int bp_string_index_of(const char* rawstr, const char* needle);
// Whether a value can be written into a profile field: the format separates fields by "," and
// lines by a line end, with no escaping, so a value holding either would come back as other
// fields or other lines.
gboolean bp_is_storable_value(const char* value);

// ---- BpBakDefItem: one "lnk" or "shl" definition ----

#define BP_TYPE_BAK_DEF_ITEM (bp_bak_def_item_get_type())
#define BP_BAK_DEF_ITEM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_BAK_DEF_ITEM, BpBakDefItem))
#define BP_IS_BAK_DEF_ITEM(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_BAK_DEF_ITEM))
#define BP_BAK_DEF_ITEM_GET_CLASS(o) \
    (G_TYPE_INSTANCE_GET_CLASS((o), BP_TYPE_BAK_DEF_ITEM, BpBakDefItemClass))

typedef struct _BpBakDefItem BpBakDefItem;
typedef struct _BpBakDefItemClass BpBakDefItemClass;
typedef struct _BpBakDefItemPrivate BpBakDefItemPrivate;

struct _BpBakDefItem {
    GObject parent_instance;
    BpBakDefItemPrivate* priv;
    GtkTreeIter* iter;  // owned copy; the row that shows the item, NULL until shown
    char* from;
    char* to;
    gboolean is_dir;
    int op;  // BpFileOperationType flags
    gint64 last_oper_time;
    gboolean force_overwrite;
};

struct _BpBakDefItemClass {
    GObjectClass parent_class;
    char* (*lnk_to_string)(BpBakDefItem* self);
};

GType bp_bak_def_item_get_type(void);

BpBakDefItem* bp_bak_def_item_new(const char* from, const char* to, int op, gint64 last_oper_time);
void bp_bak_def_item_fill_by_other(BpBakDefItem* self, BpBakDefItem* other);
void bp_bak_def_item_set_dir(BpBakDefItem* self);
void bp_bak_def_item_set_last_oper_time_int64(BpBakDefItem* self, gint64 val);
gint64 bp_bak_def_item_get_last_oper_time_int64(BpBakDefItem* self);
void bp_bak_def_item_set_last_oper_time_dt(BpBakDefItem* self, const struct tm* val);
void bp_bak_def_item_set_is_selected(BpBakDefItem* self, gboolean val);
gboolean bp_bak_def_item_get_is_selected(BpBakDefItem* self);
void bp_bak_def_item_set_force_overwrite(BpBakDefItem* self, gboolean val);
gboolean bp_bak_def_item_get_force_overwrite(BpBakDefItem* self);
// Replaces the item's row iterator by a copy of `iter` (NULL clears it).
void bp_bak_def_item_set_iter(BpBakDefItem* self, const GtkTreeIter* iter);
char* bp_bak_def_item_lnk_to_string(BpBakDefItem* self);
char* bp_bak_def_item_real_lnk_to_string(BpBakDefItem* self);
char* bp_bak_def_item_shl_to_string(BpBakDefItem* self);
BpBakDefItem* bp_bak_def_item_lnk_scanf_string(const char* line);
BpBakDefItem* bp_bak_def_item_shl_scanf_string(const char* line);

// ---- BpBakDefItemList ----

#define BP_TYPE_BAK_DEF_ITEM_LIST (bp_bak_def_item_list_get_type())
#define BP_BAK_DEF_ITEM_LIST(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_BAK_DEF_ITEM_LIST, BpBakDefItemList))
#define BP_IS_BAK_DEF_ITEM_LIST(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_BAK_DEF_ITEM_LIST))

typedef struct _BpBakDefItemList BpBakDefItemList;
typedef struct _BpBakDefItemListClass BpBakDefItemListClass;
typedef struct _BpBakDefItemListPrivate BpBakDefItemListPrivate;

struct _BpBakDefItemList {
    GObject parent_instance;
    BpBakDefItemListPrivate* priv;
};

struct _BpBakDefItemListClass {
    GObjectClass parent_class;
};

GType bp_bak_def_item_list_get_type(void);

BpBakDefItemList* bp_bak_def_item_list_new(void);
guint bp_bak_def_item_list_length(BpBakDefItemList* self);
BpBakDefItem* bp_bak_def_item_list_nth_data(BpBakDefItemList* self, guint index);
void bp_bak_def_item_list_append_val(BpBakDefItemList* self, BpBakDefItem* item);
void bp_bak_def_item_list_prepend_val(BpBakDefItemList* self, BpBakDefItem* item);
BpBakDefItem* bp_bak_def_item_list_find_in_iter(BpBakDefItemList* self, const GtkTreeIter* iter, int* index);
int bp_bak_def_item_list_find_in_iter_idx(BpBakDefItemList* self, const GtkTreeIter* iter);
gboolean bp_bak_def_item_list_remove_in_iter(BpBakDefItemList* self, const GtkTreeIter* iter);
gboolean bp_bak_def_item_list_hide_in_iter(BpBakDefItemList* self, const GtkTreeIter* iter);
guint bp_bak_def_item_list_total_selected_number(BpBakDefItemList* self);
BpBakDefItem* bp_bak_def_item_list_get_first_selected_item(BpBakDefItemList* self, int* index);

// ---- BpRutDefItem: one static route ----

#define BP_TYPE_RUT_DEF_ITEM (bp_rut_def_item_get_type())
#define BP_RUT_DEF_ITEM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_RUT_DEF_ITEM, BpRutDefItem))
#define BP_IS_RUT_DEF_ITEM(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_RUT_DEF_ITEM))

typedef struct _BpRutDefItem BpRutDefItem;
typedef struct _BpRutDefItemClass BpRutDefItemClass;
typedef struct _BpRutDefItemPrivate BpRutDefItemPrivate;

struct _BpRutDefItem {
    GObject parent_instance;
    BpRutDefItemPrivate* priv;
    GtkTreeIter* iter;
    char* name;
    char* addr;
    char* mask;
    char* gw;
    char* jup;
    char* nic;
};

struct _BpRutDefItemClass {
    GObjectClass parent_class;
};

GType bp_rut_def_item_get_type(void);

BpRutDefItem* bp_rut_def_item_new(const char* name, const char* addr, const char* mask, const char* gw,
                                  const char* jup, const char* nic);
void bp_rut_def_item_fill_by_other(BpRutDefItem* self, BpRutDefItem* other);
void bp_rut_def_item_set_is_selected(BpRutDefItem* self, gboolean val);
gboolean bp_rut_def_item_get_is_selected(BpRutDefItem* self);
void bp_rut_def_item_set_iter(BpRutDefItem* self, const GtkTreeIter* iter);
char* bp_rut_def_item_to_string(BpRutDefItem* self);
BpRutDefItem* bp_rut_def_item_scanf_string(const char* line);

// ---- BpRutDefItemList: the routes and the delete-default-route switch ----

#define BP_TYPE_RUT_DEF_ITEM_LIST (bp_rut_def_item_list_get_type())
#define BP_RUT_DEF_ITEM_LIST(o) (G_TYPE_CHECK_INSTANCE_CAST((o), BP_TYPE_RUT_DEF_ITEM_LIST, BpRutDefItemList))
#define BP_IS_RUT_DEF_ITEM_LIST(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), BP_TYPE_RUT_DEF_ITEM_LIST))

typedef struct _BpRutDefItemList BpRutDefItemList;
typedef struct _BpRutDefItemListClass BpRutDefItemListClass;
typedef struct _BpRutDefItemListPrivate BpRutDefItemListPrivate;

struct _BpRutDefItemList {
    GObject parent_instance;
    BpRutDefItemListPrivate* priv;
};

struct _BpRutDefItemListClass {
    GObjectClass parent_class;
};

GType bp_rut_def_item_list_get_type(void);

BpRutDefItemList* bp_rut_def_item_list_new(void);
guint bp_rut_def_item_list_length(BpRutDefItemList* self);
BpRutDefItem* bp_rut_def_item_list_nth_data(BpRutDefItemList* self, guint index);
void bp_rut_def_item_list_append_val(BpRutDefItemList* self, BpRutDefItem* item);
BpRutDefItem* bp_rut_def_item_list_find_in_iter(BpRutDefItemList* self, const GtkTreeIter* iter, int* index);
int bp_rut_def_item_list_find_in_iter_idx(BpRutDefItemList* self, const GtkTreeIter* iter);
gboolean bp_rut_def_item_list_remove_in_iter(BpRutDefItemList* self, const GtkTreeIter* iter);
guint bp_rut_def_item_list_total_selected_number(BpRutDefItemList* self);
BpRutDefItem* bp_rut_def_item_list_get_first_selected_item(BpRutDefItemList* self, int* index);
void bp_rut_def_item_list_set_del_def_rut(BpRutDefItemList* self, gboolean val);
gboolean bp_rut_def_item_list_get_del_def_rut(BpRutDefItemList* self);
char* bp_rut_def_item_list_del_def_rut_to_string(BpRutDefItemList* self);
gboolean bp_rut_def_item_list_scanf_del_def_rut(const char* line);

G_END_DECLS
