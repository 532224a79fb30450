// Removal helpers of the image tool: a tolerant unlink, a tree remover that can shred, and the
// path list through which operations that create files undo their work.
#pragma once

#include <list>
#include <string>

// Unlinks `path` when it exists; a failure is logged at WARN.
void unlink_if_exists(const std::string& path);
// Removes the directory tree at `path`, shredding its files first when asked. 0, -1 (an empty
// path or "/"), -2 (the directory cannot be opened).
int remove_tree(const std::string& path, bool shred);

// Paths that are removed, in list order, when the object goes: directories with rmdir (so they
// must be empty by then), other files with unlink; missing paths are skipped.
class Path_cleanup {
public:
    Path_cleanup() = default;
    ~Path_cleanup();
    Path_cleanup(const Path_cleanup&) = delete;
    Path_cleanup& operator=(const Path_cleanup&) = delete;
    void push_back(const std::string& path) { m_paths.push_back(path); }
    void push_front(const std::string& path) { m_paths.push_front(path); }
    void clear() { m_paths.clear(); }
    const std::list<std::string>& paths() const { return m_paths; }

private:
    std::list<std::string> m_paths;
};
