#include <iostream>

#include "host_tools.h"
#include "mavo/sys.h"

int main()
{
    pelor_set_paths();
    print_pelorenv(std::cout);
    return 0;
}
