#include "session_list_cmd.h"

int main(int argc, char** argv) { return session_list_main(argc, argv); }
