#include "stayconf.h"

int main(int argc, char** argv)
{
    return main_main(argc, argv);
}
