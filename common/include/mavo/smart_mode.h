// The connection mode of an image-transfer session: what kind of client is at the other end.
#pragma once

#include <string>

namespace MAVO {
namespace Smart {

struct Mode {
    enum mode_t {
        TEVO = 1,         // interactive client device
        TEVO_NI = 2,      // client device without a user at the screen
        BRANCH = 4,       // branch synchroniser
        BRANCH_CTL = 8,   // branch control channel
        BRANCH_UDS = 16,  // branch user-data synchronisation
        CACHEIO = 32,     // cache I/O client
        ISOLATED_GW = 64, // isolated gateway
        UNKNOWN = 128,    // any other text; a server session before login
    };

    Mode(int value = UNKNOWN) : m_value(value) {}
    operator int() const { return m_value; }

    // The table's names; "unknown" for anything else.
    std::string to_str() const;
    // Exact names back; 128 for anything else.
    static Mode from_str(const std::string& name);

    bool is_tevo() const { return (m_value & 3) != 0; }
    bool is_tevo_interactive() const { return m_value == TEVO; }
    bool is_branch() const { return m_value == BRANCH || m_value == BRANCH_CTL; }
    bool is_branch_user_data_sync() const { return m_value == BRANCH_UDS; }
    bool is_cacheio() const { return m_value == CACHEIO; }
    bool is_isolated_gw() const { return m_value == ISOLATED_GW; }
    bool is_bulk() const { return is_branch() || is_cacheio(); }

private:
    int m_value;
};

}  // namespace Smart
}  // namespace MAVO
