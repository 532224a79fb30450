#include "sessions.h"

int main(int argc, char** argv) { return sessions_main(argc, argv); }
