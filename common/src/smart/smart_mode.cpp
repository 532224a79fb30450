#include "mavo/smart_mode.h"

#include <utility>

namespace MAVO {
namespace Smart {

namespace {

const std::pair<int, const char*> names[] = {
    {Mode::TEVO, "TEVO"},       {Mode::TEVO_NI, "TEVO_NI"}, {Mode::BRANCH, "BRANCH"},
    {Mode::BRANCH_CTL, "BRANCH_CTL"}, {Mode::BRANCH_UDS, "BRANCH_UDS"}, {Mode::CACHEIO, "CACHEIO"},
    {Mode::ISOLATED_GW, "ISOLATED_GW"},
};

}  // namespace

std::string Mode::to_str() const
{
    for (const auto& [value, name] : names)
        if (value == m_value)
            return name;
    return "unknown";
}

Mode Mode::from_str(const std::string& text)
{
    for (const auto& [value, name] : names)
        if (text == name)
            return Mode(value);
    return Mode(UNKNOWN);
}

}  // namespace Smart
}  // namespace MAVO
