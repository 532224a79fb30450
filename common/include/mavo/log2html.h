// Log-to-HTML filter: a text log as one HTML page for the management console, with error,
// warning and info lines coloured, lines above a chosen level left out and terminal colour
// sequences removed.
#pragma once

#include <ostream>
#include <string>

// Writes the log at `path` as an HTML page to `out`, linking the style sheet `css_path` (empty:
// "/mc/css/console_master.css"). `level` is "err", "warn", "note", "info", or empty for every
// line. Gives 0; -PELOR_ERR_NOT_FOUND when the log does not exist, -PELOR_ERR_USAGE for an
// unknown level, -PELOR_ERR_OPEN when it cannot be opened (nothing is written in these cases).
int filter_log_to_html(const std::string& path, const std::string& css_path, const std::string& level,
                       std::ostream& out);

// Removes up to two terminal colour sequences (escape, "[", through the next "m", or to the end
// of the line) from `line`. Gives 2 after two removals, -1 as soon as a search finds none.
int strip_ansi_colours(std::string& line);
