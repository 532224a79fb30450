// The profile's line format as the model reads and writes it back, and the list operations the
// widgets build on. No display is needed: only GLib objects and plain tree iterators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bak-model.h"
#include "sandbox.h"

namespace {

// Holds a string that GLib allocated and frees it at the end of the scope, also when an ASSERT
// leaves the test early. Null is allowed: g_free ignores it and str() gives "<null>", so a
// comparison fails with readable text. Do not copy an Owned, since both copies would free the same
// pointer.
struct Owned {
    char* s;
    explicit Owned(char* p) : s(p) {}
    ~Owned() { g_free(s); }
    std::string str() const { return s ? s : "<null>"; }
};

// Collects the GLib precondition warnings of one scope.
struct Criticals {
    std::vector<std::string> seen;
    guint handler;
    // GLib files each message under the log domain of the code that raised it, so two handlers are
    // needed: one for GLib-GObject and one for the default (null) domain. Both get this as user
    // data, so the object must stay where it is while they are installed.
    Criticals()
    {
        handler = g_log_set_handler(
            "GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), collect, this);
        default_handler = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL), collect, this);
    }
    ~Criticals()
    {
        // A handler id is valid only together with its domain, so each removal names the domain
        // used at registration. A handler left behind would call collect with a pointer to a dead
        // object.
        g_log_remove_handler("GLib-GObject", handler);
        g_log_remove_handler(nullptr, default_handler);
    }
    // Static because GLib calls it through a plain C function pointer; the instance comes back as
    // the last argument. push_back copies the text, so it can still be searched after the log call
    // has returned.
    static void collect(const char*, GLogLevelFlags, const char* message, gpointer self)
    {
        static_cast<Criticals*>(self)->seen.push_back(message);
    }
    // Matches part of a message, because the precondition macros wrap the failed condition in
    // longer text that also names the function.
    bool saw(const std::string& what) const
    {
        for (const auto& m : seen)
            if (m.find(what) != std::string::npos)
                return true;
        return false;
    }
    guint default_handler;
};

struct Lnk_case {
    const char* name;
    std::string line;      // "@DIR@" stands for an existing directory
    // A sum of flags: 1 update, 2 overwrite, 4 symbolic, 8 deleted. So "symbolic|deleted" reads as
    // 4 + 8 = 12.
    int op;                // -1: no item
    // The value held after reading, which can differ from the one written: a five-field update
    // line reads FALSE here and is still written back with "true".
    gboolean force;
    gint64 time;
    std::string written;   // the line the item writes back
};

}  // namespace

// Takes each line through the whole cycle: parse, check the item's fields, write it again and
// compare the text. The written line is often not the one read, because the writer normalises it.
TEST(BakModel, LnkLinesReadAndWrittenBack)
{
    pelor_test::Temp_dir dir("bak-model");
    const std::string d = dir.path();
    // Puts the real directory in place of each "@DIR@" marker. The search starts from the
    // beginning after each replacement, so it ends only because the directory's own path does not
    // contain the marker.
    auto sub = [&](std::string s) {
        for (size_t p; (p = s.find("@DIR@")) != std::string::npos;)
            s.replace(p, 5, d);
        return s;
    };
    // Only five or seven fields make an item here. Force reads TRUE only for the exact word
    // "true". The time is read with its base taken from the prefix, so 0x10 gives 16 and 010 gives
    // 8; reading stops at the first character that does not fit, so 12abc gives 12 and soon gives
    // 0. The kind field is not believed: the writer puts dir or file by what the source path is on
    // the host.
    const std::vector<Lnk_case> cases = {
        {"five-field update gets force and time, kind from the host",
         "lnk,file,@DIR@,/t,update", 1, FALSE, 0, "lnk,dir,@DIR@,/t,update,true,0"},
        {"kind claimed dir for a missing source is written file",
         "lnk,dir,/no/such/src,/t,update", 1, FALSE, 0, "lnk,file,/no/such/src,/t,update,true,0"},
        {"seven-field symbolic drops fields six and seven",
         "lnk,file,/a,/b,symbolic,true,123", 4, FALSE, 0, "lnk,file,/a,/b,symbolic"},
        {"overwrite with false and a time is kept",
         "lnk,dir,@DIR@,/b,overwrite,false,1700000000", 2, FALSE, 1700000000,
         "lnk,dir,@DIR@,/b,overwrite,false,1700000000"},
        {"overwrite true", "lnk,file,/a,/b,overwrite,true,7", 2, TRUE, 7, "lnk,file,/a,/b,overwrite,true,7"},
        {"TRUE in capitals reads false", "lnk,file,/a,/b,overwrite,TRUE,5", 2, FALSE, 5,
         "lnk,file,/a,/b,overwrite,false,5"},
        {"symbolic deleted reads 12", "lnk,file,/a,/b,symbolic|deleted", 12, FALSE, 0,
         "lnk,file,/a,/b,symbolic|deleted"},
        {"unknown word is none, written as update", "lnk,file,/a,/b,copy", 0, FALSE, 0, "lnk,file,/a,/b,update"},
        {"unknown word ending deleted", "lnk,file,/a,/b,gonedeleted", 8, FALSE, 0, "lnk,file,/a,/b,update|deleted"},
        {"hexadecimal time", "lnk,file,/a,/b,update,true,0x10", 1, TRUE, 16, "lnk,file,/a,/b,update,true,16"},
        {"octal time", "lnk,file,/a,/b,update,true,010", 1, TRUE, 8, "lnk,file,/a,/b,update,true,8"},
        {"time with trailing text", "lnk,file,/a,/b,update,false,12abc", 1, FALSE, 12,
         "lnk,file,/a,/b,update,true,12"},
        {"non-numeric time", "lnk,file,/a,/b,update,true,soon", 1, TRUE, 0, "lnk,file,/a,/b,update,true,0"},
        {"negative time", "lnk,file,/a,/b,update,true,-5", 1, TRUE, -5, "lnk,file,/a,/b,update,true,-5"},
        {"fields trimmed, carriage return included", "lnk,file, /a ,\t/b ,update\r", 1, FALSE, 0,
         "lnk,file,/a,/b,update,true,0"},
        {"three fields", "lnk,file,/a", -1, FALSE, 0, ""},
        {"four fields", "lnk,file,/a,/b", -1, FALSE, 0, ""},
        {"six fields", "lnk,file,/a,/b,update,true", -1, FALSE, 0, ""},
        {"eight fields", "lnk,file,/a,/b,update,true,0,x", -1, FALSE, 0, ""},
        {"line beginning with a blank", " lnk,file,/a,/b,update", -1, FALSE, 0, ""},
        {"other kind", "shl,/a,/b,update", -1, FALSE, 0, ""},
    };
    for (const Lnk_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The string made by sub() lives until the end of this statement, so the pointer is valid
        // for the whole call.
        BpBakDefItem* item = bp_bak_def_item_lnk_scanf_string(sub(c.line).c_str());
        // A negative op means the line must be refused. The unref runs only if that expectation
        // has already failed, so an unexpected item is still released.
        if (c.op < 0) {
            EXPECT_EQ(item, nullptr);
            if (item)
                g_object_unref(item);
            continue;
        }
        // The fields are read next, so a null item has to end the test here; the remaining cases
        // are then not run.
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->op, c.op);
        EXPECT_EQ(item->force_overwrite, c.force);
        EXPECT_EQ(item->last_oper_time, c.time);
        // The row and the selection mark are not part of the line, so a freshly read item has
        // neither.
        EXPECT_EQ(item->iter, nullptr);
        EXPECT_FALSE(bp_bak_def_item_get_is_selected(item));
        Owned line(bp_bak_def_item_lnk_to_string(item));
        // The expected text goes through sub() as well, since the written line holds the real
        // directory path.
        EXPECT_EQ(line.str(), sub(c.written));
        g_object_unref(item);
    }
}

// Writing and reading is not an exact round trip for a bare deleted flag. With no base type the
// writer falls back to "update", so 8 becomes "update|deleted" and reads back as 1 + 8 = 9.
TEST(BakModel, DeletedAloneIsWrittenAsUpdateAndReadsBackNine)
{
    BpBakDefItem* item = bp_bak_def_item_new("/a", "/b", 8, 0);
    Owned line(bp_bak_def_item_lnk_to_string(item));
    EXPECT_EQ(line.str(), "lnk,file,/a,/b,update|deleted");
    BpBakDefItem* back = bp_bak_def_item_lnk_scanf_string(line.s);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->op, 9);
    g_object_unref(back);
    g_object_unref(item);
}

// The format has no escape for a comma, so a comma in a path shifts the field count. The lnk line
// becomes "lnk,file,/data/a,b,/c,update,true,0" with eight fields instead of seven, and the shl
// line has five instead of four; both readers refuse it.
TEST(BakModel, SourceWithCommaIsRefusedOnReadingBack)
{
    for (const char* kind : {"lnk", "shl"}) {
        SCOPED_TRACE(kind);
        BpBakDefItem* item = bp_bak_def_item_new("/data/a,b", "/c", 1, 0);
        // Compared as std::string, because == on two char pointers would compare addresses and not
        // text.
        const bool lnk = std::string(kind) == "lnk";
        Owned line(lnk ? bp_bak_def_item_lnk_to_string(item) : bp_bak_def_item_shl_to_string(item));
        BpBakDefItem* back = lnk ? bp_bak_def_item_lnk_scanf_string(line.s) : bp_bak_def_item_shl_scanf_string(line.s);
        EXPECT_EQ(back, nullptr) << line.str();
        if (back)
            g_object_unref(back);
        g_object_unref(item);
    }
}

// A shl line has exactly four fields, with no kind, force or time. After trimming, only the exact
// word "update" gives 1; other words give 2, so "Update" comes back as "overwrite".
TEST(BakModel, ShlLines)
{
    struct Case {
        const char* line;
        int op;
        // Null for refused lines; the loop moves on before it would be compared.
        const char* written;
    };
    const Case cases[] = {
        {"shl,/src/a.sh,/etc/init/a.sh,update", 1, "shl,/src/a.sh,/etc/init/a.sh,update"},
        {"shl,/a,/b,Update", 2, "shl,/a,/b,overwrite"},
        {"shl,/a,/b,overwrite", 2, "shl,/a,/b,overwrite"},
        {"shl,/a,/b, update ", 1, "shl,/a,/b,update"},
        {"shl,/a,/b", -1, nullptr},
        {"shl,/a,/b,update,x", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        BpBakDefItem* item = bp_bak_def_item_shl_scanf_string(c.line);
        if (c.op < 0) {
            EXPECT_EQ(item, nullptr);
            continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->op, c.op);
        EXPECT_EQ(item->last_oper_time, 0);
        EXPECT_FALSE(item->force_overwrite);
        Owned line(bp_bak_def_item_shl_to_string(item));
        EXPECT_EQ(line.str(), c.written);
        g_object_unref(item);
    }
    // Only exactly update is written "update": update marked deleted is not.
    BpBakDefItem* item = bp_bak_def_item_new("/a", "/b", 9, 0);
    Owned line(bp_bak_def_item_shl_to_string(item));
    EXPECT_EQ(line.str(), "shl,/a,/b,overwrite");
    g_object_unref(item);
}

// Covers both route line forms: "rut,add" with exactly eight fields describes one route, and
// "rut,del" carries the list's yes or no setting.
TEST(BakModel, RouteLines)
{
    // Eight fields, of which the last two are empty. The blank before the address is trimmed, and
    // the empty fields arrive as "" and not as null.
    BpRutDefItem* r = bp_rut_def_item_scanf_string("rut,add,office, 10.1.0.0,255.255.0.0,10.0.0.1,,");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "office");
    EXPECT_STREQ(r->addr, "10.1.0.0");
    EXPECT_STREQ(r->jup, "");
    EXPECT_STREQ(r->nic, "");
    Owned line(bp_rut_def_item_to_string(r));
    EXPECT_EQ(line.str(), "rut,add,office,10.1.0.0,255.255.0.0,10.0.0.1,,");
    g_object_unref(r);

    // These are refused for nine fields, for seven fields, and for being the "del" form.
    EXPECT_EQ(bp_rut_def_item_scanf_string("rut,add,office,10.1.0.0,255.255.0.0,10.0.0.1,,,"), nullptr);
    EXPECT_EQ(bp_rut_def_item_scanf_string("rut,add,office,10.1.0.0,255.255.0.0,10.0.0.1,"), nullptr);
    EXPECT_EQ(bp_rut_def_item_scanf_string("rut,del,yes"), nullptr);

    struct Case {
        const char* line;
        gboolean value;
    };
    // The answer is TRUE unless the line is a "rut,del" line of exactly three fields whose value
    // is something other than "yes". A missing value, an extra field and an "add" line therefore
    // all give TRUE, while "YES" in capitals gives FALSE.
    const Case del_cases[] = {
        {"rut,del,no", FALSE},     {"rut,del,yes", TRUE},       {"rut,del, yes ", TRUE},
        {"rut,del,YES", FALSE},    {"rut,del", TRUE},           {"rut,del,no,x", TRUE},
        {"rut,add,a,b,c,d,e,f", TRUE},
    };
    for (const Case& c : del_cases)
        EXPECT_EQ(bp_rut_def_item_list_scanf_del_def_rut(c.line), c.value) << c.line;

    BpRutDefItemList* list = bp_rut_def_item_list_new();
    // A new list starts with TRUE, the same value the reader falls back to above.
    EXPECT_TRUE(bp_rut_def_item_list_get_del_def_rut(list));
    Owned yes(bp_rut_def_item_list_del_def_rut_to_string(list));
    EXPECT_EQ(yes.str(), "rut,del,yes");
    bp_rut_def_item_list_set_del_def_rut(list, FALSE);
    Owned no(bp_rut_def_item_list_del_def_rut_to_string(list));
    EXPECT_EQ(no.str(), "rut,del,no");
    g_object_unref(list);
}

TEST(BakModel, DisplayTextAndFlagTests)
{
    struct Case {
        int op;
        const char* text;
    };
    // Types without a base flag are shown like update: 0 reads the same as 1, and 8 the same as 9.
    const Case cases[] = {{0, "追加"}, {1, "追加"}, {2, "覆盖"}, {4, "软链接"}, {9, "追加|标记删除"},
                          {10, "覆盖|标记删除"}, {12, "软链接|标记删除"}, {8, "追加|标记删除"}};
    for (const Case& c : cases) {
        Owned text(bp_FileOperationType_tostr(c.op));
        EXPECT_EQ(text.str(), c.text) << c.op;
    }
    // 10 is 2 + 8, so it holds overwrite and deleted but not update.
    EXPECT_TRUE(bp_IsFileOperationType(10, 8));
    EXPECT_TRUE(bp_IsFileOperationType(10, 2));
    EXPECT_FALSE(bp_IsFileOperationType(10, 1));
}

TEST(BakModelDeathTest, BadFlagStopsTheProgram)
{
    // In this style the child process runs the test binary again from the start instead of going
    // on from a fork in the middle of the parent's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument must be one single flag: 3 is 1 + 2 and 0 is none. The expected text is
    // a regular expression matched against the child's error output, hence the escaped brackets.
    EXPECT_DEATH(bp_IsFileOperationType(3, 3), "op\\[3\\] is not Good value");
    EXPECT_DEATH(bp_IsFileOperationType(1, 0), "op\\[0\\] is not Good value");
}

// The result counts characters, not bytes: the two Chinese characters take six bytes in UTF-8, yet
// "abc" after them is at 2. An empty needle is found at 0, even in an empty text.
TEST(BakModel, StringIndexOfCountsCharacters)
{
    EXPECT_EQ(bp_string_index_of("中文abc", "abc"), 2);
    EXPECT_EQ(bp_string_index_of("中文abc", "文a"), 1);
    EXPECT_EQ(bp_string_index_of("abc", ""), 0);
    EXPECT_EQ(bp_string_index_of("abc", "abcd"), -1);
    EXPECT_EQ(bp_string_index_of("abc", "x"), -1);
    EXPECT_EQ(bp_string_index_of("abcabc", "ca"), 2);
    EXPECT_EQ(bp_string_index_of("", ""), 0);
    // Bytes that are not UTF-8 (a hand-edited profile): no step past the end of the text.
    EXPECT_EQ(bp_string_index_of("ab\xff", "zz"), -1);
    // 0xf0 announces a four-byte character, but only the closing null follows. Stepping by the
    // announced length would leave the text.
    EXPECT_EQ(bp_string_index_of("a\xf0", "b"), -1);
    // The stray byte counts as one character, so the x behind it is at 1.
    EXPECT_EQ(bp_string_index_of("\xe4x", "x"), 1);
}

// Both tests follow symbolic links. A link to a directory counts as a directory, and a dangling
// link does not exist although the link itself is there.
TEST(BakModel, FileTests)
{
    pelor_test::Temp_dir dir("bak-model");
    pelor_test::write_file(dir / "f", "x");
    ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "to-file").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "to-dir").c_str()), 0);
    // symlink() does not look at its target, so creating a link to a missing file succeeds.
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    struct Case {
        std::string path;
        gboolean is_dir, exists;
    };
    const Case cases[] = {{dir.path(), TRUE, TRUE},        {dir / "f", FALSE, TRUE},
                          {dir / "to-file", FALSE, TRUE},  {dir / "to-dir", TRUE, TRUE},
                          {dir / "dangling", FALSE, FALSE}, {dir / "none", FALSE, FALSE}};
    for (const Case& c : cases) {
        EXPECT_EQ(bp_FileTests(c.path.c_str(), BP_FILE_TEST_TYPE_IS_DIR), c.is_dir) << c.path;
        EXPECT_EQ(bp_FileTests(c.path.c_str(), BP_FILE_TEST_TYPE_EXISTS), c.exists) << c.path;
    }
    // A test type other than the two used above gives FALSE, even for a directory that exists.
    EXPECT_FALSE(bp_FileTests(dir.path().c_str(), static_cast<BpFileTestType>(7)));
}

TEST(BakModel, FillByOtherCopiesDataNotTheRow)
{
    pelor_test::Temp_dir dir("bak-model");
    BpBakDefItem* a = bp_bak_def_item_new(dir.path().c_str(), "/b", 1, 0);
    EXPECT_TRUE(a->is_dir);
    // No tree model is needed, because the iterator is only stored and compared. The stamp 5 makes
    // it recognisable after the copy.
    GtkTreeIter row{};
    row.stamp = 5;
    bp_bak_def_item_set_iter(a, &row);
    BpBakDefItem* b = bp_bak_def_item_new("/no/such/src", "/c", 2, 0);
    b->is_dir = TRUE;  // stale: the copy asks the host again
    bp_bak_def_item_set_last_oper_time_int64(b, 99);
    bp_bak_def_item_set_force_overwrite(b, TRUE);
    bp_bak_def_item_set_is_selected(b, TRUE);
    bp_bak_def_item_fill_by_other(a, b);
    EXPECT_STREQ(a->from, "/no/such/src");
    EXPECT_STREQ(a->to, "/c");
    EXPECT_EQ(a->op, 2);
    EXPECT_EQ(a->last_oper_time, 99);
    EXPECT_TRUE(a->force_overwrite);
    EXPECT_TRUE(bp_bak_def_item_get_is_selected(a));
    // b claimed to be a directory, but the answer comes from looking up "/no/such/src" again.
    EXPECT_FALSE(a->is_dir);
    ASSERT_NE(a->iter, nullptr);
    // The row belongs to the item's place in the tree and not to its data, so a keeps its own and
    // b, which has none, gains none.
    EXPECT_EQ(a->iter->stamp, 5);
    EXPECT_EQ(b->iter, nullptr);
    g_object_unref(a);
    g_object_unref(b);
}

// Follows one list through lookup, selection, marking and removal. Two appends, one prepend and a
// last append leave the items in the order 2, 0, 1, 3, which the indexes below rely on.
TEST(BakModel, ListsFindMarkAndRemoveByRow)
{
    BpBakDefItemList* list = bp_bak_def_item_list_new();
    GtkTreeIter rows[3]{};
    BpBakDefItem* items[4];
    for (int i = 0; i < 4; ++i) {
        char* from = g_strdup_printf("/src/%d", i);
        items[i] = bp_bak_def_item_new(from, "/dst", 1, 0);
        // The path is read again through found->from further down, so the item must not depend on
        // this buffer.
        g_free(from);
        if (i < 3) {
            // The stamps are equal and the fields between are zero, so a comparison that stopped
            // before user_data3 would take every row for the first match.
            rows[i].stamp = 1;
            rows[i].user_data3 = GINT_TO_POINTER(i + 1);  // differs only in the last word
            bp_bak_def_item_set_iter(items[i], &rows[i]);
        }
    }
    bp_bak_def_item_list_append_val(list, items[0]);
    bp_bak_def_item_list_append_val(list, items[1]);
    bp_bak_def_item_list_prepend_val(list, items[2]);
    bp_bak_def_item_list_append_val(list, items[3]);  // no row: never found by one
    for (BpBakDefItem* it : items)
        g_object_unref(it);  // the list holds its own references
    ASSERT_EQ(bp_bak_def_item_list_length(list), 4u);

    // Starts at a value no lookup returns here, so both the hit (2) and the miss (-1) show that
    // the index was written.
    int index = 7;
    BpBakDefItem* found = bp_bak_def_item_list_find_in_iter(list, &rows[1], &index);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->from, "/src/1");
    EXPECT_EQ(index, 2);
    // The lookup hands out a reference of its own, which the caller must drop.
    g_object_unref(found);
    EXPECT_EQ(bp_bak_def_item_list_find_in_iter_idx(list, &rows[2]), 0);
    // All zero, so it equals none of the rows. It must not match the item without a row either.
    GtkTreeIter stranger{};
    EXPECT_EQ(bp_bak_def_item_list_find_in_iter(list, &stranger, &index), nullptr);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(bp_bak_def_item_list_nth_data(list, 4), nullptr);

    // Position 1 holds items[0]. The reference obtained here is kept to the end, so second can
    // still be read after the list has dropped the item.
    BpBakDefItem* second = bp_bak_def_item_list_nth_data(list, 1);
    bp_bak_def_item_set_is_selected(second, TRUE);
    BpBakDefItem* last = bp_bak_def_item_list_nth_data(list, 3);
    bp_bak_def_item_set_is_selected(last, TRUE);
    EXPECT_EQ(bp_bak_def_item_list_total_selected_number(list), 2u);
    // Positions 1 and 3 are both selected; the search runs from the front and gives the lower one.
    BpBakDefItem* first = bp_bak_def_item_list_get_first_selected_item(list, &index);
    EXPECT_EQ(first, second);
    EXPECT_EQ(index, 1);
    g_object_unref(first);

    // Marking deleted keeps the item, adds the flag and clears its mark.
    EXPECT_TRUE(bp_bak_def_item_list_hide_in_iter(list, &rows[0]));
    // 1 for update plus 8 for deleted. The length stays 4, since hiding removes nothing.
    EXPECT_EQ(second->op, 9);
    EXPECT_FALSE(bp_bak_def_item_get_is_selected(second));
    EXPECT_EQ(bp_bak_def_item_list_length(list), 4u);
    EXPECT_FALSE(bp_bak_def_item_list_hide_in_iter(list, &stranger));

    EXPECT_TRUE(bp_bak_def_item_list_remove_in_iter(list, &rows[0]));
    // The row went with its item, so the same call now finds nothing.
    EXPECT_FALSE(bp_bak_def_item_list_remove_in_iter(list, &rows[0]));
    EXPECT_EQ(bp_bak_def_item_list_length(list), 3u);
    // Only last is still counted; the mark on second was already cleared by hiding it.
    EXPECT_EQ(bp_bak_def_item_list_total_selected_number(list), 1u);
    g_object_unref(second);
    g_object_unref(last);
    g_object_unref(list);
}

TEST(BakModel, RouteListFindsByRow)
{
    BpRutDefItemList* list = bp_rut_def_item_list_new();
    BpRutDefItem* r = bp_rut_def_item_new("n", "10.0.0.0", "255.0.0.0", "10.0.0.1", "1", "eth0");
    GtkTreeIter row{};
    row.stamp = 3;
    row.user_data = GINT_TO_POINTER(9);
    bp_rut_def_item_set_iter(r, &row);
    bp_rut_def_item_set_is_selected(r, TRUE);
    bp_rut_def_item_list_append_val(list, r);
    EXPECT_EQ(bp_rut_def_item_list_find_in_iter_idx(list, &row), 0);
    EXPECT_EQ(bp_rut_def_item_list_total_selected_number(list), 1u);
    // Built from empty strings, because the constructor refuses null for a field.
    BpRutDefItem* copy = bp_rut_def_item_new("", "", "", "", "", "");
    bp_rut_def_item_fill_by_other(copy, r);
    EXPECT_STREQ(copy->nic, "eth0");
    EXPECT_TRUE(bp_rut_def_item_get_is_selected(copy));
    // As with file items, the copy takes the data and the selection but not the row.
    EXPECT_EQ(copy->iter, nullptr);
    EXPECT_TRUE(bp_rut_def_item_list_remove_in_iter(list, &row));
    EXPECT_EQ(bp_rut_def_item_list_length(list), 0u);
    g_object_unref(copy);
    g_object_unref(r);
    g_object_unref(list);
}

// Each call breaks one precondition and must return its neutral value, null, 0 or -1, and log the
// condition that failed, which names the missing argument.
TEST(BakModel, AbsentArgumentsAreRefusedByName)
{
    // Must exist before the first call below, or the messages would go to the usual handlers and
    // not be collected.
    Criticals c;
    EXPECT_EQ(bp_bak_def_item_lnk_scanf_string(nullptr), nullptr);
    EXPECT_EQ(bp_bak_def_item_new(nullptr, "/b", 1, 0), nullptr);
    EXPECT_EQ(bp_bak_def_item_list_length(nullptr), 0u);
    EXPECT_EQ(bp_rut_def_item_new("n", "a", "m", "g", nullptr, "i"), nullptr);
    EXPECT_EQ(bp_string_index_of("abc", nullptr), -1);
    EXPECT_TRUE(c.saw("line != NULL"));
    EXPECT_TRUE(c.saw("from != NULL"));
    EXPECT_TRUE(c.saw("self != NULL"));
    EXPECT_TRUE(c.saw("jup != NULL"));
    EXPECT_TRUE(c.saw("needle != NULL"));
}
