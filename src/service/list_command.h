// KAVRO_VELTRANO --list: what the settings program's "Read Files" shows, for a headless server.
// Lists the punch files named by the settings and decodes each in listing mode; nothing is sent
// and nothing on disk changes.
#pragma once

#include <iosfwd>

namespace kavro {

class TDM_Fitxers;

// Each path on its own line, followed by the reader's result text; errors of one file are
// printed in their place and the next file follows. Returns 0, or 2 when the list of files
// cannot be made ("ERROR \"ReadFiles\":" + message on err).
int RunListCommand(TDM_Fitxers& fitxers, std::ostream& out, std::ostream& err);

}  // namespace kavro
