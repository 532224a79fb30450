/*
 * Prepares the upper and work directories under scratch, fills the upper one, then mounts over dir
 * itself.
 */
#include "overlay.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "sandbox.h"

namespace pelor_test {

std::string overlay_dir(const std::string& dir, const std::string& scratch, const std::vector<std::string>& keep)
{
    if (!in_sandbox())
        throw std::runtime_error("an overlay over " + dir + " needs the test sandbox");
    const std::string upper = scratch + "/upper", work = scratch + "/work";
    // scratch comes first, as the parent of the others.
    for (const std::string& d : {scratch, upper, work})
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + d);
    // Has to come before the mount: until then dir/name still leads to a file mounted there,
    // afterwards to the entry beneath it.
    for (const std::string& name : keep)
        write_file(upper + "/" + name, read_file(dir + "/" + name));
    const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        throw std::runtime_error("cannot mount an overlay over " + dir);
    return upper;
}

}  // namespace pelor_test
