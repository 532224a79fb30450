#include <cstdlib>

#include "mavo_img.h"

int main(int argc, char** argv) { exit(mavo_img_main(argc, argv)); }
