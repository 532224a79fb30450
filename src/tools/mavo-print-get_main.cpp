#include "print_get.h"

int main(int argc, char** argv) { return print_get_main(argc, argv); }
