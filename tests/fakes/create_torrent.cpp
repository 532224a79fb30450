// Stand-in for the torrent maker: checks the arguments the library passes
// ("-D -v <bytes> -i <input> -o <output> -n <host>..."), appends them to the file named by
// PELOR_CREATE_TORRENT_LOG (one argument per line, argv[0] left out, an empty line after each
// call) and writes a real torrent of the input to the output file. With
// PELOR_CREATE_TORRENT_FAIL set it writes half a file and fails, as a maker that breaks off.
//
// The torrent is laid out as the distributor expects a gold's: its name is the gold's name (the
// directory that holds the input), its one file is "<gold>/<layer file>", so that a node saving
// into its gold directory gets the layer where its own gold keeps it; the comment is the
// directory holding the gold on this host, from which the cluster master seeds it in place.
// Every host is a tracker at "http://<host>:6969/announce" (a host given as a URL is taken as
// it is). The piece size is the library's choice for the file's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <string>
#include <vector>

namespace {

std::string parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string last_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// The bencoded torrent of INPUT, or an empty text (after a message) when it cannot be made.
std::string make_torrent(const std::string& input, const std::vector<std::string>& hosts) {
  struct stat st;
  if (stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    fprintf(stderr, "create_torrent: %s is not a file with data\n", input.c_str());
    return {};
  }
  std::string layer = last_of(input), gold_dir = parent_of(input);
  std::string gold = last_of(gold_dir), base = parent_of(gold_dir);
  if (layer.empty() || gold.empty() || gold == "." || gold == "..") {
    fprintf(stderr, "create_torrent: %s lies in no gold directory\n", input.c_str());
    return {};
  }
  try {
    lt::file_storage fs;
    fs.add_file(gold + "/" + layer, st.st_size);
    // Version 1 only: the distributor and the tracker know an image by its version-1 info-hash.
    lt::create_torrent t(fs, 0, lt::create_torrent::v1_only);
    for (const auto& h : hosts)
      t.add_tracker(h.find("://") != std::string::npos ? h : "http://" + h + ":6969/announce");
    t.set_comment(base.c_str());
    t.set_creator("create_torrent");
    lt::error_code ec;
    lt::set_piece_hashes(t, base, ec);
    if (ec) {
      fprintf(stderr, "create_torrent: hashing %s: %s\n", input.c_str(), ec.message().c_str());
      return {};
    }
    std::string out;
    lt::bencode(std::back_inserter(out), t.generate());
    return out;
  } catch (const std::exception& e) {
    fprintf(stderr, "create_torrent: %s: %s\n", input.c_str(), e.what());
    return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = getenv("PELOR_CREATE_TORRENT_LOG"); log && *log) {
    std::string record;
    for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + "\n";
    record += "\n";
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      fprintf(stderr, "create_torrent: cannot append to %s\n", log);
      return 1;
    }
    close(fd);
  }
  std::string size, input, output;
  std::vector<std::string> hosts;
  bool debug = false, in_hosts = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (in_hosts) {
      hosts.push_back(a);
    } else if (a == "-D") {
      debug = true;
    } else if ((a == "-v" || a == "-i" || a == "-o") && i + 1 < argc) {
      (a == "-v" ? size : a == "-i" ? input : output) = argv[++i];
    } else if (a == "-n") {
      in_hosts = true;
    } else {
      fprintf(stderr, "create_torrent: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  struct stat st;
  if (!debug || size.empty() || output.empty() || hosts.empty() || stat(input.c_str(), &st) != 0) {
    fprintf(stderr, "usage: create_torrent -D -v <bytes> -i <input> -o <output> -n <tracker>...\n");
    return 2;
  }
  bool fail = getenv("PELOR_CREATE_TORRENT_FAIL") && *getenv("PELOR_CREATE_TORRENT_FAIL");
  std::string text = make_torrent(input, hosts);
  if (text.empty() && !fail) return 1;
  if (fail && text.empty()) text = "d8:announce";
  // Written beside the output and renamed over it: a reader never sees half a torrent.
  std::string tmp = output + ".part";
  FILE* f = fopen(fail ? output.c_str() : tmp.c_str(), "w");
  if (!f) {
    perror(output.c_str());
    return 1;
  }
  size_t n = fail ? text.size() / 2 : text.size();
  bool ok = fwrite(text.data(), 1, n, f) == n;
  ok = fclose(f) == 0 && ok;
  if (fail) return 1;
  if (!ok || rename(tmp.c_str(), output.c_str()) != 0) {
    perror(output.c_str());
    unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
