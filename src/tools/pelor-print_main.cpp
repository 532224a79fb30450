#include "guest_print.h"

int main(int argc, char** argv) { return guest_print_main(argc, argv); }
