#include "autobr.h"

int main(int argc, char** argv) { return autobr::autobr_main(argc, argv); }
