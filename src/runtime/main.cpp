#include "runtime_core.h"

int main(int argc, char** argv) { return Runtime::runtime_main(argc, argv); }
