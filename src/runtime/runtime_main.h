// The runtime's start: log, paths and state, then the configuration phases.
#pragma once

namespace Runtime {
int runtime_main(int argc, char** argv);
}
