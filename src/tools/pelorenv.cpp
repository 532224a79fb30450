// pelorenv: the product's paths and identity as shell assignments for scripts.
#include <utility>

#include "host_tools.h"
#include "mavo/sys.h"

void print_pelorenv(std::ostream& out)
{
    const std::pair<const char*, const char*> names[] = {
        {"BINPATH", BINPATH},
        {"ETCPATH", ETCPATH},
        {"DOCPATH", DOCPATH},
        {"PRODNAME", "ZOLT-server"},
        {"PRODVER", "V1.0"},
        {"PRODVERINT", "7"},
        {"PRODBLD", "9.tq6"},
        {"COPYRIGHTMSG", "Copyright (c) the ZOLT-server authors. All rights reserved."},
        {"PRODPREFIX", "/usr/lib/mavo"},
        {"VARPREFIX", "/var/lib/mavo"},
        {"PRODPKGNAME", "zolt"},
        {"PRODPKGALT", "mavo"},
        {"PRODRUNDIR", "/var/run/mavo"},
        {"PRODLOGDIR", "/var/log/mavo"},
        {"SYSTEMTYPE", "linux"},
        {"SYSTEMNAME", "Linux"},
    };
    for (const auto& [name, value] : names)
        out << name << "=\"" << value << "\";\n";
    out << "export LD_LIBRARY_PATH=\"$ETCPATH/libs\";\n"
        << "VMPLATFORM=\"yes\";\n";
}
