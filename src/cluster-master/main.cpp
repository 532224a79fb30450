#include "mavocmd.h"

int main(int argc, char** argv) { return mavocmd_main(argc, argv); }
