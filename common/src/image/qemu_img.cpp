// qemu-img: which program, the command operations and the "info" queries.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "image_util.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/qcow2_chain.h"
#include "mavo/sys.h"

// Builds qemu-img command lines, runs them and turns the outcome into the library's return codes.
// Operations that change images share run_qemu_img(), which reduces any failure to -85. Questions
// go through query(), which picks one field out of the "info" text; the size and backing file
// helpers then parse that value. The program is chosen anew for each command from the environment.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

constexpr uint64_t GIB = 1024ull * 1024 * 1024;

// Takes the arguments by value because the program name is put in front of them.
int run_qemu_img(std::vector<std::string> args) {
  args.insert(args.begin(), Disk_image::get_qemu_img_file());
  return Image::run(args) == 0 ? 0 : -85;
}

// Bytes from a size text of qemu-img: the exact count in "(N bytes)" when it is there, else
// a number with an optional binary unit ("20G", "1.5 GiB", "512 MiB"). -1 when unreadable.
long double size_text_to_bytes(const std::string& value) {
  // "20 GiB (21474836480 bytes)" yields the exact count rather than the rounded figure before it.
  // If the bracket cannot be read, the leading number is used instead.
  size_t open = value.find('(');
  if (open != std::string::npos) {
    const char* p = value.c_str() + open + 1;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(p, &end, 10);
    // strtoull accepts a minus sign and wraps the value round, so the sign is refused here. It
    // reports overflow through errno, which is why errno is cleared first.
    if (end != p && errno == 0 && strncmp(end, " bytes)", 7) == 0 && *p != '-')
      return static_cast<long double>(n);
  }
  const char* p = value.c_str();
  char* end = nullptr;
  errno = 0;
  long double n = strtold(p, &end);
  // Written as !(n >= 0) so that NaN is refused along with negative numbers.
  if (end == p || errno != 0 || !(n >= 0) || std::isinf(n)) return -1;
  while (*end == ' ') ++end;
  static const struct {
    char letter;
    int power;
  } units[] = {{'B', 0}, {'K', 1}, {'k', 1}, {'M', 2}, {'G', 3}, {'T', 4}, {'P', 5}, {'E', 6}};
  int power = 0;
  // Only the first letter of the unit counts, so "G" and "GiB" are the same, and no unit means
  // bytes. "1.5 GiB" gives 1.5 * 1024^3 = 1610612736.
  if (*end) {
    bool found = false;
    for (const auto& u : units)
      if (*end == u.letter) {
        power = u.power;
        found = true;
      }
    if (!found) return -1;
  }
  return n * powl(1024.0L, power);
}

}  // namespace

// The leading :: picks the global function; without it this method would call itself.
std::string Disk_image::program_path(const std::string& name) { return ::program_path(name); }

std::string Disk_image::get_qemu_img_file() {
  // Versions 210, the default, and 410 use a fixed path; any other value goes through the program
  // lookup.
  std::string ver = MAVO::env->get_def("MAVO_KVM_VER", "210");
  if (ver == "210" || ver == "410") return "/usr/bin/qemu-img";
  return program_path("qemu-img");
}

int Disk_image::create(const std::string& path, const std::string& size, const std::string& format,
                       const std::string& backing_file) {
  std::vector<std::string> args{"create"};
  // The backing file is declared to have the same format as the new image, so a base of another
  // format cannot be given here.
  if (!backing_file.empty()) args.insert(args.end(), {"-b", backing_file, "-F", format});
  args.insert(args.end(), {"-f", format, path, size});
  return run_qemu_img(args);
}

int Disk_image::create(const std::string& path, int size, const std::string& unit,
                       const std::string& format, const std::string& backing_file) {
  return create(path, std::to_string(size) + unit, format, backing_file);
}

int Disk_image::create_option(const std::string& path, int size, const std::string& unit,
                              const std::string& format, const std::string& options,
                              const std::string& backing_file) {
  std::vector<std::string> args{"create"};
  if (!backing_file.empty()) args.insert(args.end(), {"-b", backing_file, "-F", format});
  if (!options.empty()) args.insert(args.end(), {"-o", options});
  args.insert(args.end(), {"-f", format, path, std::to_string(size) + unit});
  return run_qemu_img(args);
}

// With -u only the recorded name changes and no data is compared or copied, so the new backing
// file must hold the same contents as the old one, as after a rename.
int Disk_image::change_backing_store(const std::string& path, const std::string& backing_file) {
  // qemu-img writes the header cluster anew and zeroes the layer's uuid pair there.
  Qcow2_head::Keeper pair(path);
  int r = run_qemu_img({"rebase", "-u", "-F", "qcow2", "-b", backing_file, path});
  if (pair.restore() != 0 && r == 0) r = -85;
  return r;
}

int Disk_image::commit_to_backing_file(const std::string& top, const std::string& base) {
  return run_qemu_img({"commit", "-b", base, top});
}

// Reads the source through its backing files, so the target stands alone; the flattening merges
// depend on this.
int Disk_image::convert_to_qcow2(const std::string& source, const std::string& target) {
  return run_qemu_img({"convert", source, "-O", "qcow2", target});
}

int Disk_image::convert_to_qcow2_option(const std::string& source, const std::string& target,
                                        const std::string& options) {
  // --force-share lets the source be read while another process has it open for writing.
  std::vector<std::string> args{"convert", "--force-share", source, "-O", "qcow2", target};
  if (!options.empty()) args.insert(args.end(), {"-o", options});
  return run_qemu_img(args);
}

int Disk_image::resize(const std::string& path, const std::string& gigs) {
  // The text is passed on as it is with "G" added: "40" sets the total size to 40 GiB, it does not
  // add 40.
  int r = run_qemu_img({"resize", path, gigs + "G"});
  if (r != 0) {
    flog.ss << "failed to resize " << path;
    flog.log(PELOR_LOG_ERR);
  }
  return r;
}

int Disk_image::resize(const std::string& path, int gigs) {
  return resize(path, std::to_string(gigs));
}

int Disk_image::resize(const std::string& gigs) {
  Disk_image_interface& impl = require_impl(__PRETTY_FUNCTION__);
  // A format with its own way of resizing gets the call; otherwise qemu-img resizes the head
  // layer.
  if (impl.has_proprietary_resize()) return impl.resize(head(), gigs);
  return resize(head(), gigs);
}

int Disk_image::resize(int gigs) { return resize(std::to_string(gigs)); }

int Disk_image::query(const std::string& path, const std::string& field, std::string& value) {
  const char* prefix = nullptr;
  if (field == "format")
    prefix = "file format: ";
  else if (field == "size")
    prefix = "virtual size: ";
  else if (field == "backing file")
    prefix = "backing file: ";
  else if (field == "encrypted")
    prefix = "encrypted: ";
  else
    Image::fatal(__PRETTY_FUNCTION__, "can't query field " + field);

  // -U allows the query on an image that is in use, for instance by a running guest.
  std::vector<std::string> args{get_qemu_img_file(), "info", "-U", path};
  std::string output;
  int status = Image::run_capture(args, output);
  if (status < 0 || status == PELOR_ERR_EXEC) {
    // A child whose exec failed leaves status 79 and no output: the tool could not be run.
    std::string why = status < 0 ? strerror(errno) : "cannot execute " + args[0];
    flog.ss << "open " << Image::command_line(args) << " failed: " << why;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_EXEC;
  }
  // Other exit statuses are not treated as errors here: if qemu-img fails and prints no matching
  // line, the result is "not found" and value stays unchanged.
  std::istringstream in(output);
  std::string line;
  size_t plen = strlen(prefix);
  while (std::getline(in, line)) {
    if (line.size() > 4095) line.resize(4095);
    if (line.compare(0, plen, prefix) == 0) {
      value = line.substr(plen);
      return 0;
    }
  }
  return -PELOR_ERR_NOT_FOUND;
}

int Disk_image::query_size(const std::string& path, int& gigs) {
  std::string value;
  int r = query(path, "size", value);
  if (r != 0) {
    flog.ss << "did not find size for " << path;
    flog.log(PELOR_LOG_ERR);
    return r;
  }
  long double bytes = size_text_to_bytes(value);
  // Rounds up, so 20.5 GiB is reported as 21 and an overlay created with that size is not smaller
  // than its base.
  long double g = bytes < 0 ? -1 : ceill(bytes / GIB);
  // Checked before the cast, because converting a number too large for int is undefined.
  if (g < 0 || g > std::numeric_limits<int>::max()) {
    flog.ss << "cannot read the size of " << path << " from \"" << value << "\"";
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SYSTEM;
  }
  gigs = static_cast<int>(g);
  return 0;
}

// Gives the byte count without rounding to gigabytes; bytes is written only on success.
int Disk_image::query_size_bytes(const std::string& path, int64_t& bytes) {
  std::string value;
  int r = query(path, "size", value);
  if (r != 0) {
    flog.ss << "did not find size for " << path;
    flog.log(PELOR_LOG_ERR);
    return r;
  }
  long double n = size_text_to_bytes(value);
  if (n < 0 || n > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
    flog.ss << "cannot read the size of " << path << " from \"" << value << "\"";
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SYSTEM;
  }
  bytes = static_cast<int64_t>(n);
  return 0;
}

// Passes the status of the run back as it is, without the mapping to -85 that the operations above
// use.
int Disk_image::exec_qemu_img(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), get_qemu_img_file());
  return output ? Image::run_capture(argv, *output) : Image::run(argv);
}

int Disk_image::query_backing_file(const std::string& path, std::string& backing_file) {
  std::string value;
  int r = query(path, "backing file", value);
  // An image with no backing file ends up here as well, so the message is only a verbose one.
  if (r != 0) {
    if (MAVO::log.level_verbose()) {
      flog.ss << "did not find backing file for " << path;
      flog.log(PELOR_LOG_VERBOSE);
    }
    return r;
  }
  static const std::string marker = "(actual path: ";
  if (value.find("actual path") != std::string::npos) {
    // The name itself may hold ": ", so look for the marker rather than the first colon; the
    // path runs to the closing parenthesis at the end of the line.
    size_t start = value.find(marker);
    // The last parenthesis is taken because the path may contain some itself. "GUEST.IMG (actual
    // path: /g(1)/GUEST.IMG)" gives "/g(1)/GUEST.IMG".
    size_t end = value.rfind(')');
    if (start == std::string::npos || end == std::string::npos || end < start + marker.size())
      return -PELOR_ERR_NOT_FOUND;
    start += marker.size();
    backing_file = value.substr(start, end - start);
    return 0;
  }
  backing_file = value;
  return 0;
}

bool Disk_image::query_img_encrypt(const std::string& path) {
  std::string value;
  // A failed query also gives false, so false does not prove that the image is unencrypted.
  return query(path, "encrypted", value) == 0 && value == "yes";
}

int Disk_image::check_wholeness(const std::string& path) {
  std::vector<std::string> args{get_qemu_img_file(), "check", path};
  std::string discarded;
  int status = Image::run_capture(args, discarded);
  if (status < 0) {
    flog.ss << "open " << Image::command_line(args) << " failed: " << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
  }
  // The exit status of "qemu-img check" goes to the caller, who has to interpret values above 0;
  // only a failure to run the command becomes -1.
  return status;
}

}  // namespace MAVO
