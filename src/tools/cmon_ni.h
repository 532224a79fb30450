// mavocmon-ni: one text command to the cluster master's command socket, its answer to standard
// output.
#pragma once

#include <string>

// Reads one answer from fd and copies it to out_fd: the answer ends with a piece whose last
// byte is 3 (dropped), the end of the connection, a read error or 30 s without data. A byte 3
// elsewhere in a piece is part of the text.
void cmon_read_answer(int fd, int out_fd);

// The whole program: its exit status.
int cmon_main(int argc, char** argv);
