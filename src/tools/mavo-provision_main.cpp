#include "provision_cmd.h"

int main(int argc, char** argv) { return provision_main(argc, argv); }
