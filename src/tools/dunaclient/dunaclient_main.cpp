#include "dunaclient.h"

int main(int argc, char** argv)
{
    return dunaclient::run(argc, argv);
}
