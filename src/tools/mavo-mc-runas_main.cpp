#include "mc_runas.h"

int main(int argc, char** argv) { return runas::runas_main(argc, argv); }
