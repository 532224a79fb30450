// mavompcd: the display-connection broker.
#include "broker.h"

int main(int argc, char** argv) { return mavompcd_main(argc, argv); }
