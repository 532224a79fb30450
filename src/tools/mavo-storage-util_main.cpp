#include "storage_util.h"

int main(int argc, char** argv) { return storage_util_main(argc, argv); }
