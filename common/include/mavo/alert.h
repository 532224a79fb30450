// Alert and hint texts shown to the user inside a desktop: a caption and a body kept in files
// so that operators can translate and replace them.
//
// An alert file is a first line "<caption bytes> <text bytes>", then exactly that many bytes of
// caption, one separator byte, and exactly that many bytes of text (any bytes, newlines too).
#pragma once

#include <string>

namespace MAVO {
namespace Alerts {

// The alert `name` in language `lang`, looked up as "/alerts/<lang>/<name>.txt" below
// `home` + "/.mavo" (when `home` is not empty) and ETCPATH, then (for a five-character
// language such as en_US) the same with its first two characters; the first file that exists
// is read. When none exists the "zh_CN" text is read. 0, or -1 with caption and text unchanged.
int load_alert(const char* name, const char* lang, std::string& caption, std::string& text,
               const std::string& home);

// A hint of a desktop image directory: kind 2 "hints-text-message.txt", 1 "hints-text-close.txt",
// any other "hints-text.txt" (whose absence falls back to the product's restart text).
// 0, or -1 with caption and text unchanged.
int load_alert(const char* directory, std::string& caption, std::string& text, int kind);

// Reads one alert file. 0, or -1 (logged) with caption and text unchanged.
int read_alert_file(const std::string& path, std::string& caption, std::string& text);

}  // namespace Alerts
}  // namespace MAVO
