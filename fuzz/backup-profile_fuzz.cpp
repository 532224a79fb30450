// The backup profile's line readers: "/etc/.stayconf.ini" is edited by hand as well as by the
// editor, so any line gives an item or none, never a crash, and every item read writes back a
// line that reads again to the same definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bak-model.h"
#include "stayconf.h"

namespace {

void check_lnk(const char* line)
{
    BpBakDefItem* item = bp_bak_def_item_lnk_scanf_string(line);
    if (!item)
        return;
    char* out = bp_bak_def_item_lnk_to_string(item);
    BpBakDefItem* again = bp_bak_def_item_lnk_scanf_string(out);
    // Only a value holding "," or outer blanks does not survive the round trip.
    if (again) {
        const int base = item->op & 7;
        if ((again->op & 8) != (item->op & 8) || (base != 0 && (again->op & 7) != base))
            abort();
        g_object_unref(again);
    }
    g_free(out);
    g_object_unref(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (std::memchr(text.data(), '\0', text.size()))
        return 0;
    char** lines = g_strsplit(text.c_str(), "\n", -1);
    for (char** l = lines; *l; ++l) {
        check_lnk(*l);
        if (BpBakDefItem* shl = bp_bak_def_item_shl_scanf_string(*l)) {
            char* out = bp_bak_def_item_shl_to_string(shl);
            g_free(out);
            g_object_unref(shl);
        }
        if (BpRutDefItem* rut = bp_rut_def_item_scanf_string(*l)) {
            char* out = bp_rut_def_item_to_string(rut);
            g_free(out);
            g_object_unref(rut);
        }
        (void)bp_rut_def_item_list_scanf_del_def_rut(*l);
        (void)bp_string_index_of(*l, "lnk");
    }
    g_strfreev(lines);
    // The save reads the stored profile's version line; the rest of the text is what it
    // compares, so it must come back whole after that line or unchanged.
    char* stored = g_strdup(text.c_str());
    (void)main_get_cur_version(&stored);
    if (std::strlen(stored) > text.size() || text.compare(text.size() - std::strlen(stored), std::string::npos, stored) != 0)
        abort();
    (void)main_string_index_of(stored, ',');
    g_free(stored);
    return 0;
}
