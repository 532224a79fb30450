// mavo_gold_t: the image version that travels between nodes.
#include <cinttypes>
#include <cstdio>

#include "mavo/disk_image.h"

int mavo_gold_t::parse(const std::string& text) {
  unsigned int c = 0, v = 0, s = 0;
  int n = 0;
  // %n makes sure the whole text was one version and not a prefix of something else.
  if (sscanf(text.c_str(), "%u:%u+%u%n", &c, &v, &s, &n) != 3 || text[n] != '\0')
    return -1;
  // sscanf's %u accepts a sign; a version never has one.
  if (text.find('-') != std::string::npos)
    return -1;
  carry = c;
  version = v;
  changed_since_ver = s;
  return 0;
}

std::string mavo_gold_t::str() const {
  char buf[3 * 11 + 3];
  snprintf(buf, sizeof buf, "%u:%u+%u", carry, version, changed_since_ver);
  return buf;
}

bool operator==(const mavo_gold_t& a, const mavo_gold_t& b) {
  return a.version == b.version && a.carry == b.carry && a.changed_since_ver == b.changed_since_ver;
}

bool operator!=(const mavo_gold_t& a, const mavo_gold_t& b) { return !(a == b); }

bool operator>(const mavo_gold_t& a, const mavo_gold_t& b) {
  if (a.carry != b.carry) return a.carry > b.carry;
  if (a.version != b.version) return a.version > b.version;
  return a.changed_since_ver > b.changed_since_ver;
}

bool operator<(const mavo_gold_t& a, const mavo_gold_t& b) { return b > a; }

std::ostream& operator<<(std::ostream& out, const mavo_gold_t& gold) { return out << gold.str(); }
