// mavobranchd: keeps a branch cluster's golds, layers and settings in step with its data centre.
#include "branchd.h"

int main(int argc, char** argv) { return Branch::branchd_main(argc, argv); }
