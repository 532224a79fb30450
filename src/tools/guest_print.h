// pelor-print: hands one finished guest print job on. On a client device the job goes to the
// host's printing system (lpr, or lp when lpr is missing); on a server node it waits in the
// desktop's instance directory as "zerivod.ps", one job at a time, until mavo-print-get
// fetches it. The job file given is always removed when the program ends.
#pragma once

// The whole program (input file, output directory, the runtime's pid): its exit status.
int guest_print_main(int argc, char** argv);
