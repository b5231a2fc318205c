// Stand-in of the notifier that the print server starts for each registered
// printer (argument: the printer's slot number). It records its start and
// stays alive until it is killed or the server that started it is gone.
// QX770_PELLINOR_EXIT=N makes it end at once with status N instead.
#include <cstdlib>

#include "standin_record.h"

int main(int argc, char** argv) {
  qx770::standin::RecordCall("Pellinor", argc, argv);
  if (const char* e = std::getenv("QX770_PELLINOR_EXIT")) return std::atoi(e);
  qx770::standin::StayAliveUntilKilled();
  return 0;
}
