#include <cstdlib>

#include "util_options.h"

int main(int argc, char** argv) { exit(util_main(argc, argv)); }
