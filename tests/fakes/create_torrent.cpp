// Stand-in for the torrent maker: checks the arguments the library passes
// ("-D -v <bytes> -i <input> -o <output> -n <host>..."), appends them to the file named by
// PELOR_CREATE_TORRENT_LOG (one argument per line, argv[0] left out, an empty line after each
// call) and writes a small torrent description to the output file. With
// PELOR_CREATE_TORRENT_FAIL set it writes half a file and fails, as a maker that breaks off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  std::string text = "input: " + input + "\nvirtual size: " + size + "\ntrackers:";
  for (const auto& h : hosts) text += " " + h;
  text += "\n";
  bool fail = getenv("PELOR_CREATE_TORRENT_FAIL") && *getenv("PELOR_CREATE_TORRENT_FAIL");
  FILE* f = fopen(output.c_str(), "w");
  if (!f) {
    perror(output.c_str());
    return 1;
  }
  fwrite(text.data(), 1, fail ? text.size() / 2 : text.size(), f);
  fclose(f);
  return fail ? 1 : 0;
}
