#include "setpasswd.h"

int main(int argc, char** argv) { return setpasswd_main(argc, argv); }
