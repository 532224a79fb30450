// pelor-p2pclient: the peer-to-peer gold-image distributor.
#include "p2p.h"

int main(int argc, char** argv) { return p2pclient_main(argc, argv); }
