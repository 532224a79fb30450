#include "smartd.h"

int main(int argc, char** argv) { return Smartd::smartd_main(argc, argv); }
