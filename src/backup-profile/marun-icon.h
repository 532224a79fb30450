// The editor's pictures as XPM data, for gdk_pixbuf_new_from_xpm_data.
#pragma once

extern const char* const BP_s_marun_xpm[];
extern const char* const BP_s_marun_ribbon_xpm[];
