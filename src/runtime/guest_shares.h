// The guest's SMB shares: the configuration the desktop's own smbd serves (home, documents,
// removable media, application layers, the print spool), written by the product's generator
// script, and the share directories removed at exit.
#pragma once

#include <string>
#include <vector>

namespace Runtime {

void write_smb_conf(bool first);
void create_app_layer_links();
void remove_share_dirs();
// Removes the share directories now, whatever becomes of the images: for a guest moved to
// another host, whose runtime there serves it from share directories of its own.
void remove_share_dirs_of_moved_guest();
// Removes the share directories when this start made them (a start refused beside a running
// copy leaves nothing behind; a copy on this host keeps the ones it serves from).
void remove_share_dirs_made_here();
// The generator's arguments after its path, as write_smb_conf passes them.
std::vector<std::string> smb_conf_generator_args();

}  // namespace Runtime
