// Stand-in of the snapshot dialog that the print server shows while it
// collects a snapshot of a printer (argument: the printer number). It
// records its start and stays alive until it is killed or the server that
// started it is gone.
#include "standin_record.h"

int main(int argc, char** argv) {
  qx770::standin::RecordCall("Brisquet", argc, argv);
  qx770::standin::StayAliveUntilKilled();
  return 0;
}
