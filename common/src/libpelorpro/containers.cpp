/*
 * Escapes the five characters XML reserves, in one pass, so an ampersand it writes is not escaped
 * again; encoding the same text twice would do that.
 */
#include "mavo/containers.h"

namespace MAVO {
namespace Util {

std::string xml_encode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

}  // namespace Util
}  // namespace MAVO
