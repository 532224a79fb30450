// Records parsed one after another on this thread as parts of one text (the pieces of a list
// value, each parsed as a record of its own): their lines without a colon are logged once, when
// the outermost batch ends, as a single record's are. A hostile list of thousands of pieces must
// not write thousands of reports and stack traces.
#pragma once

#include <cstddef>
#include <string>

namespace MAVO {
namespace Util {

class Map;

class Map_report_batch {
public:
    Map_report_batch();
    // The one report, when any piece had a bad line; a batch inside another one adds to it.
    ~Map_report_batch();
    Map_report_batch(const Map_report_batch&) = delete;
    Map_report_batch& operator=(const Map_report_batch&) = delete;

private:
    friend class Map;
    void add(std::size_t count, const std::string& first, const std::string& begins, std::size_t size);

    bool m_outermost;
    std::size_t m_count = 0;
    // The first bad line, and the start and length of the first record that had one.
    std::string m_first;
    std::string m_begins;
    std::size_t m_size = 0;
};

}  // namespace Util
}  // namespace MAVO
