#include "winaflop.h"

int main(int argc, char** argv) { return winaflop::winaflop_main(argc, argv); }
