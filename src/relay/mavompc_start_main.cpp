// mavompc-start: starts a desktop through the node's broker and prints how to reach it.
#include "broker.h"

int main(int argc, char** argv) { return mavompc_start_main(argc, argv); }
