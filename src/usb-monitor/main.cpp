#include "usb_monitor.h"

int main(int argc, char** argv)
{
    return usb_monitor_main(argc, argv);
}
