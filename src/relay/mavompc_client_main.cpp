// mavompc-client: the client-side relay in front of the broker.
#include "mpc_client.h"

int main(int argc, char** argv) { return mavompc_client_main(argc, argv); }
