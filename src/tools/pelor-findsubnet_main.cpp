#include "host_tools.h"

int main(int argc, char** argv) { return findsubnet_main(argc, argv); }
