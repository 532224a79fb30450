#include "host_tools.h"

int main(int argc, char** argv) { return shutdown_main(argc, argv); }
