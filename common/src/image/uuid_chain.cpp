// The layer uuid chain of an image, and its repair on the administrator's side.
#include <string>
#include <vector>

#include "layer_pair.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/session_state.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

void say(const char* op, pelor_log_level_t level, const std::string& text) {
  flog.ss << "[" << op << "] " << text;
  flog.log(level);
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& u : list) out += (out.empty() ? "" : "_") + u;
  return out;
}

}  // namespace

void Disk_image::init_uuid_chain() {
  static const char* op = "init_uuid_chain";
  std::vector<std::string> list;
  if (Image::read_chain(list, m_imgdir, version()) != 0) {
    say(op, PELOR_LOG_WARN, m_imgdir + " obtain qcow2 head failed");
    return;
  }
  m_uuid_chain = joined(list);
  if (MAVO::log.level_dbg()) say(op, PELOR_LOG_DBG, "uuid chain is " + m_uuid_chain);
}

void Disk_image::init_uuid_chain_admin_one_ver() {
  static const char* op = "init_uuid_chain_admin_one_ver";
  m_uuid_chain.clear();
  std::string s, e;
  if (Image::read_pair(s, e, m_imgdir, 1) != 0) {
    if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "uuid is not exist, so need fill qcow2 head");
    s = Util::uuid_generator();
    e = Util::uuid_generator();
    if (Image::write_pair(s, e, m_imgdir, 1) != 0) {
      say(op, PELOR_LOG_WARN, "fill qcow2 head failed");
      return;
    }
  }
  m_uuid_chain = s + "_" + e;
  if (MAVO::log.level_dbg()) say(op, PELOR_LOG_DBG, "uuid chain is " + m_uuid_chain);
}

void Disk_image::init_uuid_chain_admin() {
  static const char* op = "init_uuid_chain_admin";
  m_uuid_chain.clear();
  int v = version();
  if (v < 2) {
    say(op, PELOR_LOG_WARN, std::to_string(v) + " is < 2");
    return;
  }
  std::string top = m_imgdir + "/" + layer_name(v), backing;
  query_backing_file(top, backing);
  size_t slash = backing.rfind('/');
  if (slash == std::string::npos) {
    say(op, PELOR_LOG_WARN, backing + " not fond /");
    return;
  }
  std::string base_dir = backing.substr(0, slash);
  std::vector<std::string> list;
  if (Image::read_chain(list, base_dir, v - 1) != 0) {
    say(op, PELOR_LOG_WARN, base_dir + " obtain qcow2 head failed");
    return;
  }
  const std::string& last = list.back();
  std::string s, e;
  bool write = true;
  if (Image::read_pair(s, e, top) != 0) {
    if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "uuid is not exist");
    s = last;
    e = Util::uuid_generator();
  } else if (s != last) {
    if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "s_uuid is " + s + ", should is " + last);
    s = last;
  } else {
    write = false;
    if (MAVO::log.level_dbg()) say(op, PELOR_LOG_DBG, "not need fill qcow2 head");
  }
  if (write) {
    if (MAVO::log.level_info()) say(op, PELOR_LOG_INFO, "need fill qcow2 head, ver is " + std::to_string(v));
    if (Image::write_pair(s, e, top) != 0) {
      say(op, PELOR_LOG_WARN, "fill qcow2 head failed and ver is " + std::to_string(v));
      return;
    }
  }
  m_uuid_chain = joined(list) + "_" + e;
  if (MAVO::log.level_dbg()) say(op, PELOR_LOG_DBG, "uuid chain is " + m_uuid_chain);
}

}  // namespace MAVO
