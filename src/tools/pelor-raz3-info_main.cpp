#include "raz3_info.h"

int main(int argc, char** argv) { return raz3_info_main(argc, argv); }
