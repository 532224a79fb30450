#include "cmon_ni.h"

int main(int argc, char** argv) { return cmon_main(argc, argv); }
