/*
 * Passes the command line to pelorprod_main and returns its result.
 */
#include "supervisor.h"

int main(int argc, char** argv) { return pelorprod_main(argc, argv); }
