#include "mavotevod.h"

int main(int argc, char** argv) { return pelorvded_main(argc, argv); }
