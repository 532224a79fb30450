#include "ha.h"

int main(int argc, char** argv) { return ha::ha_main(argc, argv); }
