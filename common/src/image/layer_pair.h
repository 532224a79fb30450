// The uuid pair in a qcow2 layer's first cluster, as the image library's checkin and merge code
// needs it: reading and writing a pair, reading a chain, and keeping the raw bytes across a
// qemu-img call that rewrites the header (a rebase clears the rest of the first cluster).
// Private to the library.
#pragma once

#include <string>
#include <vector>

namespace MAVO::Image {

constexpr long PAIR_OFFSET = 2048;
constexpr size_t PAIR_LEN = 73;

// The desktop model's head-chain operations. 0 or -1 (logged).
int write_pair(const std::string& start, const std::string& end, const std::string& path);
int write_pair(const std::string& start, const std::string& end, const std::string& dir, int version);
// Clears both outputs; 0 when the layer holds a valid pair, -1 otherwise (logged).
int read_pair(std::string& start, std::string& end, const std::string& path);
int read_pair(std::string& start, std::string& end, const std::string& dir, int version);
// The chain of dir up to version (version+1 uuids); 0 or -1.
int read_chain(std::vector<std::string>& list, const std::string& dir, int version);

// The 73 raw bytes of the pair area (empty when the file cannot be read), and putting them back.
std::string save_pair_area(const std::string& path);
int restore_pair_area(const std::string& path, const std::string& raw);

// The backing-file name exactly as the layer's qcow2 header records it (empty when it has
// none); 0, or -1 when the header cannot be read.
int read_backing_name(const std::string& path, std::string& name);

// Rebase in unsafe mode onto the relative name `backing`, keeping the pair area; 0 or -85.
int rebase_keep_pair(const std::string& path, const std::string& backing);

}  // namespace MAVO::Image
