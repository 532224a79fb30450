/*
 * Hands the command line to dbmond_main and returns its exit status.
 */
#include "db_monitor.h"

int main(int argc, char** argv) { return dbmond_main(argc, argv); }
