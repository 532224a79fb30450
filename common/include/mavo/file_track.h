// Tells a long-running program whether a file it has already processed changed on disk: by its
// modification time, optionally confirmed by a SHA-1 of the content so that a touch without a
// content change is not reported.
#pragma once

#include <ctime>
#include <ostream>
#include <string>

namespace MAVO {
namespace Util {

class File_tracker {
public:
    File_tracker(const std::string& path, bool hashing);

    // Whether the file changed since the last update(); does not change the tracker. A file
    // that cannot be examined answers false.
    bool has_changed();
    bool exists();
    // Known not to be there; a file that cannot be examined is not missing.
    bool missing();
    // Records the current modification time (and digest when hashing); 0, or the digest's
    // error. Call it after the file has been processed.
    int update();
    std::ostream& show(std::ostream& out);

    const std::string& path() const { return m_path; }
    const std::string& hash() const { return m_hash; }
    time_t mtime() const { return m_mtime; }

private:
    std::string m_path;
    std::string m_hash;
    bool m_hashing;
    time_t m_mtime = 0;
};

}  // namespace Util
}  // namespace MAVO
